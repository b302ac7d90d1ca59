#pragma once

#include <cstdint>
#include <ctime>

// Milliseconds on the coarse monotonic clock, for the bounds on a connection and the pauses of
// a starved accept loop. The coarse clock is read in user space, never with a system call.
inline int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}
