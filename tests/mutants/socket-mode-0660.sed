# file: src/control_socket.cpp
# fault: The socket is created 0660 instead of 0666.
s/SOCKET_UMASK = 0111/SOCKET_UMASK = 0117/
