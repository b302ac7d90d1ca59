# file: src/protocol/unix_socket.cpp
# fault: The umask set for the bind is not restored afterwards, so the daemon runs on with umask 0111 instead of its own.
/^    if (bind_umask) umask(umask_before);$/d
