# file: src/control_socket.cpp
# fault: A handed-over socket that is non-blocking stays so, and the loop's wait for a connection returns at once.
s/fcntl(handover.fd, F_GETFL) & ~O_NONBLOCK)/fcntl(handover.fd, F_GETFL))/
