# file: src/protocol/line_framing.cpp
# fault: The terminators are built from a C string, which ends at its NUL, so a NUL byte no longer ends a request: "PING\0junk" gets "ERR unknown command" instead of PONG.
s/{"\\r\\n\\0", 3};$/{"\\r\\n\\0"};/
