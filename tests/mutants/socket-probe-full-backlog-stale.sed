# file: src/protocol/unix_socket.cpp
# fault: The start-up probe takes a live daemon whose backlog is full (EAGAIN) for a stale socket.
s/^\( *\)errno == EAGAIN;/\1false;/
