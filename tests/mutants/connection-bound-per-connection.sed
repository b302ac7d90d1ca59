# file: src/peer_access.cpp
# fault: The bound on a request line is not renewed for the next line: a connection gets 10 s in all.
/^        line_deadline = {};$/d
