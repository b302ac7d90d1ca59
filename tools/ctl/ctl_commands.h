#pragma once

#include <span>
#include <string>
#include <string_view>

// The commands of quelvarkctl. Each checks its arguments first (exit status 2 with a usage
// line, nothing sent), then talks to the daemon, prints what it has to say and returns the
// exit status.

struct ctl_context {
    std::string sock_path;
    int timeout_s;
};

using ctl_args_view = std::span<const std::string_view>; // the arguments after the command word

int command_ping(const ctl_context& ctx, ctl_args_view args);
int command_status(const ctl_context& ctx, ctl_args_view args);
int command_agents(const ctl_context& ctx, ctl_args_view args);
int command_tag(const ctl_context& ctx, ctl_args_view args);
int command_untag(const ctl_context& ctx, ctl_args_view args);
int command_mode(const ctl_context& ctx, ctl_args_view args);
int command_classify(const ctl_context& ctx, ctl_args_view args);
int command_auto(const ctl_context& ctx, ctl_args_view args);
int command_send(const ctl_context& ctx, ctl_args_view args);
int command_run(const ctl_context& ctx, ctl_args_view args); // ctl_run.cpp

// Shared by the commands: messages on standard error, each "quelvarkctl: ..." on its line.
void print_error(std::string_view message);
// The message, the command's usage line; returns 2.
int usage_error(std::string_view command, std::string_view problem);
// The note for a request that the daemon queued while the kernel is unreachable.
void note_queued(std::string_view request);
