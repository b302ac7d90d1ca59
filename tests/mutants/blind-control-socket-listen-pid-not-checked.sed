# file: src/control_socket.cpp
# fault: systemd's LISTEN_FDS is honoured when LISTEN_PID is missing or not a number, so a daemon given LISTEN_FDS=1 alone takes descriptor 3 as its socket instead of making its own.
s/^    if (for_pid && \*for_pid == pid && env\.listen_fds) {$/    if ((!for_pid || *for_pid == pid) \&\& env.listen_fds) {/
