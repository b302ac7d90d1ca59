# file: src/control_socket.cpp
# fault: The daemon's socket is made with mode 0660 instead of 0666, so clients of other users outside its group cannot connect.
s/^constexpr mode_t SOCKET_UMASK = 0111;$/constexpr mode_t SOCKET_UMASK = 0117;/
