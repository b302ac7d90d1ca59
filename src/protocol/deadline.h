#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>

// Waiting on one descriptor against a deadline on the monotonic clock: the daemon's bounds on a
// connection and the client's time-out share it.

// Milliseconds on the coarse monotonic clock, which is read in user space, never with a system
// call; its few milliseconds of grain are nothing beside bounds of seconds.
inline int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Waits until `fd` is ready for `events` or the clock reaches `deadline_ms`; false once it has.
// A signal does not cut the wait short: it is resumed with the time that is left. Readiness and
// errors alike return true: the caller's next read or send reports what happened.
inline bool wait_ready(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return false;
        pollfd ready{fd, events, 0};
        int got = poll(&ready, 1, static_cast<int>(left));
        if (got > 0 || (got < 0 && errno != EINTR)) return true;
    }
}
