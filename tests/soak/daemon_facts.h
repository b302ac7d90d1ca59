#pragma once

// What the soak takes as given about quelvarkd: its documented limits and timings, as a client
// sees them. The driver's own bounds are built on these; should the daemon change one, this is
// the one place to follow it. The protocol's own limits (the request line, the word, the stall
// bound) come from wire_protocol.h, which the daemon is built from.

#include "wire_protocol.h"

#include <chrono>

namespace soak {

using namespace std::chrono_literals;

// After this long without a connection the daemon reads the status afresh and replays what it
// has queued: its idle tick.
inline constexpr auto IDLE_TICK = 5s;

// The pending queue holds this many actions; one more drops the oldest (logged as QUEUE_FULL),
// and STATUS reports at most this many queued.
inline constexpr int QUEUE_LEN = 64;

// Connections the daemon's listening socket holds while it serves another; a connect beyond
// them waits.
inline constexpr int LISTEN_BACKLOG = 8;

// A client has this long for each request line and to take each reply, or it is closed as
// stalled.
inline constexpr std::chrono::milliseconds STALL_BOUND{STALL_BOUND_MS};

} // namespace soak
