#pragma once

#include <span>

// Where the kernel's control files live and where clients connect. Settled once at start-up
// from QUELVARK_PROC / QUELVARK_SOCK, then "--proc=" / "--sock=" on the command line; a later
// option wins over an earlier one and the command line over the environment. An empty value is
// taken as given. Both point into the environment or the argument vector; nothing is copied.
extern const char* proc_base;
extern const char* sock_path;

inline constexpr const char* DEFAULT_PROC_BASE = "/proc/quelvark";
inline constexpr const char* DEFAULT_SOCK_PATH = "/dev/socket/quelvark";

// Reads the environment, then `args` (the arguments after the program name). Any other
// argument is ignored without a message.
void settle_config(std::span<char* const> args);
