# file: src/protocol/line_framing.cpp
# fault: A request is cut at its last CR, LF or NUL instead of its first, so "PING\r\n" is read as "PING\r" and gets "ERR unknown command", and "PING\0junk\n" likewise.
s/^    return line\.substr(0, std::min(line\.find_first_of(terminators), line\.size()));$/    return line.substr(0, std::min(line.find_last_of(terminators), line.size()));/
