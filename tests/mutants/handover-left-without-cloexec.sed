# file: src/control_socket.cpp
# fault: A handed-over socket is not made close-on-exec, so a program the daemon started would keep the listening socket open.
/^    fcntl(handover\.fd, F_SETFD, FD_CLOEXEC);$/d
