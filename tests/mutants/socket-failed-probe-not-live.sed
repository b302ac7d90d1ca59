# file: src/protocol/unix_socket.cpp
# fault: A probe socket that cannot be made is taken to mean that no daemon is live at the path, which is then removed and bound anew.
s/^    if (probe < 0) return socket_probe::failed;$/    if (probe < 0) return socket_probe::not_live;/
