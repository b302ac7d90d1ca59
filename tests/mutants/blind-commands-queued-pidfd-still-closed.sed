# file: src/commands.cpp
# fault: A pidfd handed to the pending queue is still closed by the connection, so the queue holds a dead descriptor: the queued action is dropped as stale at replay (or another descriptor reusing the number is polled and closed).
s/^    sent\.fd = -1;$/    (void)sent.count;/
