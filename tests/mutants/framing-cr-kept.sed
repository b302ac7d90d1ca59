# file: src/protocol/line_framing.cpp
# fault: A request is not cut at a carriage return, so CRLF lines are not understood.
s/terminators{"\\r\\n\\0", 3}/terminators{"\\n\\0", 2}/
