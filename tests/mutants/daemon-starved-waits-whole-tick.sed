# file: src/quelvarkd.cpp
# fault: While accept fails for want of descriptors, the loop waits until the idle tick is due instead of a quarter of a second, so a client that connects after descriptors are freed waits up to five seconds.
s/^        poll(nullptr, 0, static_cast<int>(std::min<int64_t>(ACCEPT_BACKOFF_MS, tick_due_ms - now)));$/        poll(nullptr, 0, static_cast<int>(tick_due_ms - now));/
