#pragma once

#include <span>
#include <string>
#include <string_view>

// The commands of quelvarkctl as its help describes them. Pure data and text: no I/O.

struct command_info {
    std::string_view name;
    std::string_view synopsis; // the arguments after the command word
    std::string_view summary;  // one line for the list of commands
    std::string_view details;  // the rest of the command's --help
    bool talks_to_daemon;      // false: --sock and --timeout do not concern it
};

std::span<const command_info> all_commands();

// The command named `name`, or null.
const command_info* find_command(std::string_view name);

// "usage: quelvarkctl [--sock=PATH] NAME SYNOPSIS\n", without the option for a command that
// does not talk to the daemon.
std::string usage_line(const command_info& command);
// The help of the whole program: usage, every command, the options and the exit statuses.
std::string program_help();
// The usage line, the summary and the details of one command.
std::string command_help(const command_info& command);
// The usage line of the program, for a missing or unknown command.
std::string program_usage();
