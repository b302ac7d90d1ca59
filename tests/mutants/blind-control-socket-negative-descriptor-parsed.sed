# file: src/control_socket.cpp
# fault: A descriptor number with a minus sign ("-1") is parsed as a number, so ANDROID_SOCKET_quelvark=-1 is reported as "descriptor -1 ... is not a listening UNIX stream socket" instead of "is not a descriptor".
s/^    if (text\.empty() || text\[0\] == '-' || error != std::errc{} || end != text\.data() + text\.size())$/    if (text.empty() || error != std::errc{} || end != text.data() + text.size())/
