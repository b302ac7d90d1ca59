# file: src/control_socket.cpp
# fault: The socket's path is not removed at shutdown.
/^void close_control_socket/,/^}/s/unlink(path);/(void)path;/
