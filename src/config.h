#pragma once

#include "wire_protocol.h"

#include <span>

// Where the kernel's control files live and where clients connect. Settled once at start-up
// from QUELVARK_PROC / QUELVARK_SOCK, then "--proc=" / "--sock=" on the command line; a later
// option wins over an earlier one and the command line over the environment. An empty value is
// taken as given. Both point into the environment or the argument vector; nothing is copied.

inline constexpr const char* DEFAULT_PROC_BASE = "/proc/quelvark";

struct daemon_config {
    const char* proc_base = DEFAULT_PROC_BASE;
    const char* sock_path = DEFAULT_SOCK_PATH;
};

// Reads the environment, then `args` (the arguments after the program name). Any other
// argument is ignored without a message.
daemon_config settle_config(std::span<char* const> args);
