#pragma once

#include "ctl_args.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// quelvarkctl's command line, read with getopt_long. Pure but for getopt's own globals, which
// every call resets: not for two threads at once.
//
// The commands and options are those of the command table (ctl_command_table.h). The global
// options (--sock, --timeout, --help or -h, --version) may come before or after the command
// word; a command's own options (agents and pending --json, auto --dry-run, run --mode and
// --strict) come after it. A value follows its option after "=" or as the next word, and a long
// option may be cut to a prefix that names it alone. "--" ends the options: what follows is
// arguments, whatever it looks like. For `run`, PROGRAM starts after "--" or at the first word that
// is not an option after AGENT, and nothing from there on is read as an option.

struct command_line {
    // The last --sock, else QUELVARK_SOCK unless it is empty, else the default.
    std::string sock_path;
    int timeout_s = CTL_TIMEOUT_DEFAULT_S;
    bool help = false;
    bool version = false;
    std::string command;               // the command word; empty when none was given
    std::vector<std::string> operands; // the command's arguments, options left out (run: AGENT)
    bool json = false;                 // agents and pending --json
    bool dry_run = false;              // auto --dry-run
    std::string mode;                  // run --mode; empty: the mode is left alone
    bool strict = false;               // run --strict
    std::vector<std::string> program;  // run: PROGRAM and its arguments, as given
    // A usage error, to report with the usage of `command`, or of the program when `command`
    // is empty; nothing else is to be used then. `run`'s AGENT and PROGRAM are checked here
    // (unless help or the version was asked for); the other commands check their operands.
    std::string problem;
};

// `args` are the words after the program's name; `env_sock` is QUELVARK_SOCK, null when unset.
command_line parse_command_line(std::span<const std::string_view> args, const char* env_sock);
