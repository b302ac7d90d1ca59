#pragma once

// Waiting for what a test expects to come: a reply, a log line, a socket, a mount that goes. The
// wait ends as soon as the condition holds, so a passing test never waits out its bound, and
// the bound can be generous: on a 2-core machine running many tests at once beside a build,
// another process can be kept off the CPU for seconds. A test that shows that something does
// not happen waits a fixed time instead, and says so where it does.

#include "protocol_facts.h"

#include <chrono>
#include <functional>

// The bound on a wait for a step or two of another process: the daemon's reply or log line, a
// child's start or exit, FUSE's unmount. Waits for the daemon's own timers (its idle tick, its
// stall bound) are set from those timers instead.
inline constexpr std::chrono::milliseconds SETTLE_BOUND = std::chrono::seconds(20);

// The timeout the tests give libquelvark's calls: far more than a reply takes.
inline constexpr int LIBRARY_TIMEOUT_MS = 5000;

// How long the daemon waits for each request line and for each reply to be taken, or closes
// the client as stalled.
inline constexpr std::chrono::milliseconds STALL_BOUND{STALL_BOUND_MS};

// Whether `holds` comes true within `bound`: asked at once, every 10 ms after, and
// once more at the bound.
bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds bound = SETTLE_BOUND);
