#pragma once

#include "ctl_command_line.h"

#include <string_view>

// The commands of quelvarkctl, each given the command line as parse_command_line read it
// (without a problem). Each checks its arguments first (exit status 2 with a usage line,
// nothing sent), then talks to the daemon, prints what it has to say and returns the exit
// status.

int command_ping(const command_line& line);
int command_status(const command_line& line);
int command_agents(const command_line& line);
int command_pending(const command_line& line);
int command_tag(const command_line& line);
int command_untag(const command_line& line);
int command_mode(const command_line& line);
int command_classify(const command_line& line);
int command_auto(const command_line& line);
int command_send(const command_line& line);
int command_run(const command_line& line); // ctl_run.cpp
int command_help(const command_line& line);

// Shared by the commands: messages on standard error, each "quelvarkctl: ..." on its line.
void print_error(std::string_view message);
// The message, the command's usage line; returns 2.
int usage_error(std::string_view command, std::string_view problem);
// The note for a request that the daemon queued while the kernel is unreachable.
void note_queued(std::string_view request);
