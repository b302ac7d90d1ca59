#pragma once

// The simulator's command line: what it is asked to run, or the message and status it ends
// with at once (--help, --version, a bad argument). Pure: main prints and exits.

#include "sim_module.h"

#include <optional>
#include <string>
#include <vector>

namespace simkernel {

// Exit statuses.
inline constexpr int EXIT_RUNTIME = 1;  // the control socket or the session failed
inline constexpr int EXIT_USAGE = 2;    // bad arguments
inline constexpr int EXIT_NO_MOUNT = 3; // FUSE cannot be mounted here

struct options {
    std::string mountpoint;
    std::string control; // empty: no control socket
    std::vector<agent> agents = default_agents();
    bool loaded = true;
    bool resolve_pids = false;
    bool quiet = false;
};

struct command_line {
    std::optional<options> run; // none: end at once with `message` and `status`
    std::string message;        // on standard output for status 0, else on standard error
    int status = 0;
};

// Reads `argc` and `argv` as main gets them.
command_line parse_command_line(int argc, char** argv);

} // namespace simkernel
