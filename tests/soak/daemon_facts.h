#pragma once

// What the soak takes as given about quelvarkd: its limits and timings, as a client sees them,
// taken from the daemon's own headers. The driver's own bounds are built on these. The
// protocol's own limits (the request line, the word) come from wire_protocol.h, and the stall
// bound from wait_until.h, which builds it from the same.

#include "control.h"
#include "event_loop.h"
#include "pending.h"
#include "wait_until.h"
#include "wire_protocol.h"

#include <chrono>

namespace soak {

using namespace std::chrono_literals;

// After this long without a connection the daemon reads the status afresh and replays what it
// has queued: its idle tick.
inline constexpr std::chrono::milliseconds IDLE_TICK{IDLE_TICK_MS};

// The pending queue holds this many actions; one more drops the oldest (logged as QUEUE_FULL),
// and STATUS reports at most this many queued.
inline constexpr int QUEUE_LEN = static_cast<int>(::QUEUE_LEN);

// Connections the daemon's listening socket holds while it serves another; a connect beyond
// them waits.
inline constexpr int LISTEN_BACKLOG = ::LISTEN_BACKLOG;

} // namespace soak
