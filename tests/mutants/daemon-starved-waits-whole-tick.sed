# file: src/event_loop.cpp
# fault: While accept fails for want of descriptors, the loop waits until the idle tick is due instead of a quarter of a second, so a client that connects after descriptors are freed waits up to five seconds.
s/^    int64_t due = listening ? 0 : starved\.retry_at_ms;$/    int64_t due = 0;/
