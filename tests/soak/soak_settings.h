#pragma once

// The soak's settings, from its command line and the SOAK_* environment (README.md), and the
// driver's own bounds and codes.

#include "daemon_facts.h"

#include <cstdint>
#include <optional>
#include <string>

namespace soak {

// A reply later than this: the daemon stopped answering. Far beyond what the injected faults
// can cause (delays of at most 200 ms an access).
inline constexpr auto REPLY_BOUND = 30s;
// Quiet this long without an idle tick: the daemon stopped ticking. A connection still in hand
// is closed within the stall bound, and the tick follows an idle tick later.
inline constexpr std::chrono::milliseconds TICK_BOUND = STALL_BOUND + IDLE_TICK;
// Concurrent clients at most: the listen backlog, less the place the driver needs for its own.
inline constexpr int MAX_WORKERS = LISTEN_BACKLOG - 1;

// How the driver ends.
enum class exit_code {
    pass = 0,  // every check held, or FUSE cannot be used here (skipped)
    fail = 1,  // a violation, or the run was interrupted
    usage = 2, // a bad option or setting
};

struct settings {
    int seconds = 180;
    long connections = 10000;
    int workers = 6;
    // How much VmRSS may grow: a few pages of code, libc's data or stack that a rare path first
    // touches after the warm-up. A leak shows in VmData, which may not grow at all.
    long rss_slack_kb = 16;
    uint64_t seed = 0;
    bool short_run = false;
    std::string keep_logs;
    std::string daemon_path = QUELVARKD_PATH;
    std::string simkernel_path = SIMKERNEL_PATH;
};

// What the command line and the environment ask for: a run, or the message and code to end
// with at once (--help, a bad option or setting). Pure but for reading the environment: main
// prints and exits.
struct settings_read {
    std::optional<settings> run; // none: end at once with `message` and `code`
    std::string message;         // on standard output for exit_code::pass, else standard error
    exit_code code = exit_code::pass;
};

// Reads `argc` and `argv` as main gets them, and the SOAK_* environment.
settings_read read_settings(int argc, char** argv);

} // namespace soak
