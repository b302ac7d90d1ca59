# file: src/peer_access.cpp
# fault: The 10-second bound on a request line is not restarted after each reply, so it runs from the connection's first read: a client sending a request every few seconds is closed as stalled after 10 seconds.
s/^        line_deadline = {};$/        \/\/ line_deadline = {};/
