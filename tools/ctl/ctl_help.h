#pragma once

#include "ctl_command_table.h"

#include <string>

// quelvarkctl's help texts, made from its command table. Pure: no I/O.

// "usage: quelvarkctl [--sock=PATH] NAME ARGUMENTS\n", without the option for a command that
// does not talk to the daemon. The arguments are the command's operands, its own options and,
// for one that runs a program, "-- PROGRAM [ARGS...]".
std::string usage_line(const command_info& command);
// The help of the whole program: usage, every command, the options and the exit statuses.
std::string program_help_text();
// The usage line, the summary and the details of one command.
std::string command_help_text(const command_info& command);
// The usage line of the program, for a missing or unknown command.
std::string program_usage();
