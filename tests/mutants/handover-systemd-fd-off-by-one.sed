# file: src/control_socket.cpp
# fault: The socket systemd hands over is looked for one descriptor too far.
s/handover.fd = SYSTEMD_FIRST_FD;/handover.fd = SYSTEMD_FIRST_FD + 1;/
