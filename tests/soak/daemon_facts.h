#pragma once

// What the soak takes as given about quelvarkd: its documented limits and timings, as a client
// sees them. The driver's own bounds are built on these; should the daemon change one, this is
// the one place to follow it.

#include <chrono>
#include <cstddef>

namespace soak {

using namespace std::chrono_literals;

// After this long without a connection the daemon reads the status afresh and replays what it
// has queued: its idle tick.
inline constexpr auto IDLE_TICK = 5s;

// The pending queue holds this many actions; one more drops the oldest ("queue full, dropping
// oldest"), and STATUS reports at most this many queued.
inline constexpr int QUEUE_LEN = 64;

// Connections the daemon's listening socket holds while it serves another; a connect beyond
// them waits.
inline constexpr int LISTEN_BACKLOG = 8;

// A client has this long for each request line and to take each reply, or it is closed as
// stalled.
inline constexpr auto STALL_BOUND = 10s;

// A request line has at most this many bytes; a longer one is answered piece by piece.
inline constexpr size_t REQUEST_LINE_MAX = 1023;

// An agent or mode word quoted back in an error reply is cut to this many bytes.
inline constexpr size_t QUOTED_WORD_MAX = 31;

} // namespace soak
