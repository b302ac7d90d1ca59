#pragma once

#include "connection.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

struct daemon_state;
struct service_notifier;

// The daemon's one loop: one thread serving every open connection in turn, accepting new ones,
// and running the idle tick every IDLE_TICK_MS whatever the traffic.
//
// Each pass waits in poll on the listening socket, the open connections and the wake-up
// counter that the signal handlers raise, then serves at most one request of each connection that
// has a whole line (round robin, starting one slot further on each pass), so no client's pace
// decides another's. Requests are still executed one at a time, each as a step over the state.
//
// A lone connection is served without poll: its reads block, within a short patience (its
// receive timeout), so a client that sends its next line as soon as it has its reply costs
// the same one read per request as before. A signal cuts such a read short; a connection that
// arrives meanwhile is seen when the patience runs out, or after LONE_READS_MAX reads or
// LONE_REQUESTS_MAX requests of the lone client, when the loop makes a pass over everything.
// With no connection open the loop waits in accept.

inline constexpr size_t CONNECTIONS_MAX = 64;
inline constexpr size_t CONNECTIONS_PER_UID_MAX = 8; // root is exempt
// Of CONNECTIONS_MAX, the last ones are taken only by root and the admin group, so that an
// administrator can always connect whoever else holds connections.
inline constexpr size_t CONNECTIONS_KEPT_FOR_ADMINISTRATORS = 4;
inline constexpr int64_t IDLE_TICK_MS = 5'000;

// Under a service manager's watchdog (notify.h) the loop sends WATCHDOG=1 on its tick, at
// least three times per watchdog interval, so that one late keep-alive is not yet a restart:
// the interval timer then comes this many times per idle tick, and every that-many-th signal
// is the idle tick, which keeps its pace. Without a watchdog it is 1. At most
// KEEP_ALIVES_PER_IDLE_TICK_MAX (a keep-alive every 10 ms) whatever the interval.
inline constexpr unsigned KEEP_ALIVES_PER_IDLE_TICK_MAX = 500;
constexpr unsigned keep_alives_per_idle_tick(uint64_t watchdog_usec) {
    if (watchdog_usec == 0) return 1;
    constexpr uint64_t three_ticks_usec = 3 * IDLE_TICK_MS * 1000;
    uint64_t per_tick = (three_ticks_usec + watchdog_usec - 1) / watchdog_usec;
    return static_cast<unsigned>(per_tick > KEEP_ALIVES_PER_IDLE_TICK_MAX
                                     ? KEEP_ALIVES_PER_IDLE_TICK_MAX
                                 : per_tick == 0 ? 1
                                                 : per_tick);
}

inline constexpr int LONE_READ_PATIENCE_MS = 20;
inline constexpr unsigned LONE_READS_MAX = 256;
inline constexpr unsigned LONE_REQUESTS_MAX = 4096;

// The open connections, in a fixed table (made once, in main, and never moved). A free slot is
// empty, so that the table takes no resident memory but for the connections open.
struct connection_table {
    std::array<std::optional<connection>, CONNECTIONS_MAX> slots;
    size_t open = 0;
    size_t turn = 0; // the slot that the next pass serves first
};

// SIGINT and SIGTERM end the loop after the request in hand; SIGPIPE is ignored (a write to a
// reader that has gone fails with EPIPE instead of ending the daemon).
void install_signal_handlers();

// Serves `listen_fd` until a shutdown signal, then sends each connection what it has been
// answered, as far as its socket takes it at once, and closes them all. `notifier` is told
// READY=1 once the loop is set up, WATCHDOG=1 on its tick when watched, and STOPPING=1 when
// the loop ends. False, with the failure logged, when the loop's wake-up or its tick cannot be
// set up.
bool serve(daemon_state& state, connection_table& table, int listen_fd, service_notifier& notifier);
