# file: src/control_socket.cpp
# fault: A handed-over socket's domain is not checked, so a listening TCP socket is taken and served as if it were the UNIX control socket.
s/^    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)$/    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, \&domain, \&len) != 0)/
