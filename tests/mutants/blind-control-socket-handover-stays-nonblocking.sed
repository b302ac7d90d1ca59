# file: src/control_socket.cpp
# fault: A handed-over socket that is non-blocking is not made blocking (the ~ of the mask is lost), so accept returns at once and the daemon runs an idle tick on every pass instead of every five seconds.
s/^    fcntl(handover\.fd, F_SETFL, fcntl(handover\.fd, F_GETFL) & ~O_NONBLOCK);$/    fcntl(handover.fd, F_SETFL, fcntl(handover.fd, F_GETFL) \& O_NONBLOCK);/
