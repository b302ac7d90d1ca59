# file: src/lib/connection.cpp
# fault: Each step after the connect waits timeout_ms seconds instead of milliseconds: a daemon that does not answer blocks a call about a thousand times longer than asked instead of giving QUELVARK_TIMED_OUT in time.
s/^    return monotonic_ms() + conn->timeout_ms;$/    return monotonic_ms() + int64_t{conn->timeout_ms} * 1000;/
