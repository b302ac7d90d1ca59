#pragma once

#include "build_settings.h"
#include "protocol_facts.h"

#include <array>
#include <cstddef>
#include <string_view>

// The control socket's line protocol as both ends speak it: the default socket path, the
// request words and every reply text. The daemon sends these texts and quelvarkctl reads them,
// so each is written here once. Replies end in a line feed; the formats take printf arguments.
// The limits and mode names that the manual pages state too come from the build
// (protocol_facts.h, written from cmake/ProtocolFacts.cmake).

inline constexpr const char* DEFAULT_SOCK_PATH = QUELVARK_DEFAULT_SOCK_PATH;

// The kernel module's control files, by their names in its directory: an action is written to
// its own file, and `status` is read. The daemon, the simulated module and the tests name them
// from here.
inline constexpr const char* TAG_FILE = "tag";
inline constexpr const char* UNTAG_FILE = "untag";
inline constexpr const char* MODE_FILE = "mode";
inline constexpr const char* STATUS_FILE = "status";
// All four, in the order above, and the three the daemon writes.
inline constexpr std::array<const char*, 4> CONTROL_FILE_NAMES = {TAG_FILE, UNTAG_FILE, MODE_FILE,
                                                                  STATUS_FILE};
inline constexpr std::array<const char*, 3> WRITTEN_FILE_NAMES = {TAG_FILE, UNTAG_FILE, MODE_FILE};

// Requests that take arguments begin with their word and one blank ("TAG" alone is no command).
inline constexpr std::string_view TAG_PREFIX = "TAG ";
inline constexpr std::string_view UNTAG_PREFIX = "UNTAG ";
inline constexpr std::string_view MODE_PREFIX = "MODE ";
// Requests that are the whole line.
inline constexpr std::string_view STATUS_REQUEST = "STATUS";
inline constexpr std::string_view PENDING_REQUEST = "PENDING";
inline constexpr std::string_view PING_REQUEST = "PING";
inline constexpr std::string_view QUIT_REQUEST = "QUIT";

// The modes MODE accepts (PHONE_MODE, GAMING_MODE: protocol_facts.h).
inline constexpr std::array<std::string_view, 2> MODE_NAMES = {PHONE_MODE, GAMING_MODE};

constexpr bool is_mode_name(std::string_view word) {
    for (std::string_view mode : MODE_NAMES)
        if (word == mode) return true;
    return false;
}

// A reply that is not PONG begins with a word: OK for success, ERR for a refusal.
inline constexpr std::string_view REFUSAL_WORD = "ERR";
inline constexpr std::string_view OK_REPLY = "OK\n";
inline constexpr std::string_view PONG_REPLY = "PONG\n";
// The kernel could not be written; the daemon keeps the action and replays it later.
inline constexpr std::string_view QUEUED_REPLY = "OK queued (split-brain)\n";
// The kernel module rejected the request's payload; nothing was queued.
inline constexpr std::string_view KERNEL_REFUSED_REPLY = "ERR kernel refused\n";
// The daemon's access policy does not let this client have the action done; nothing was
// written or queued.
inline constexpr std::string_view PERMISSION_DENIED_REPLY = "ERR permission denied\n";
// A TAG or UNTAG that names its process by number from another pid namespace than the daemon's
// (or from a client whose own process the daemon cannot confirm: it has exited since it
// connected, or runs with other credentials than it connected with), or whose pidfd names a
// process the daemon cannot see.
inline constexpr std::string_view PID_NAMESPACE_REPLY = "ERR pid namespace differs\n";
// A TAG or UNTAG whose pidfd names a process that has been reaped.
inline constexpr std::string_view NO_SUCH_PROCESS_REPLY = "ERR no such process\n";
// A TAG or UNTAG that the daemon could not judge for want of a descriptor: to look at the
// client's process, or at the pidfd sent. Nothing was written or queued; it may be sent again.
inline constexpr std::string_view OUT_OF_DESCRIPTORS_REPLY = "ERR daemon out of descriptors\n";
// A TAG or UNTAG sent with a descriptor that is no pidfd, or with more than one.
inline constexpr std::string_view BAD_DESCRIPTOR_REPLY = "ERR bad descriptor\n";
// Under the owner policy, a client who is no administrator finds the queue full of
// administrators' actions, which it may not push out; nothing was queued.
inline constexpr std::string_view QUEUE_FULL_REPLY = "ERR queue full\n";
// To a connection beyond the daemon's bounds on connections, which it then closes.
inline constexpr std::string_view BUSY_REPLY = "ERR busy\n";
inline constexpr std::string_view UNKNOWN_COMMAND_REPLY = "ERR unknown command\n";
inline constexpr std::string_view TAG_USAGE_REPLY = "ERR bad args (want: TAG <pid> <agent>)\n";
inline constexpr std::string_view UNTAG_USAGE_REPLY = "ERR bad args (want: UNTAG <pid>)\n";
inline constexpr std::string_view MODE_USAGE_REPLY = "ERR bad args (want: MODE <name>)\n";
inline constexpr const char* UNKNOWN_AGENT_REPLY = "ERR unknown agent '%s'\n";
inline constexpr const char* UNKNOWN_MODE_REPLY = "ERR unknown mode '%s' (want phone|gaming)\n";
inline constexpr const char* STATUS_UNREACHABLE_REPLY =
    "ERR kernel unreachable (split-brain, %zu queued)\n";

// The STATUS reply carries the kernel's status text between these two lines.
inline constexpr std::string_view STATUS_REPLY_HEAD = "OK\n";
inline constexpr std::string_view STATUS_REPLY_TAIL = "\nEND\n";

// The PENDING reply lists the actions waiting for the kernel, oldest first, between these two
// lines: one line each, the whole seconds since it was queued, a blank and its text as the log
// shows it ("TAG 812 mira", bytes outside printable ASCII as \xHH). Each begins with a digit, so
// the first END line ends the reply.
inline constexpr std::string_view PENDING_REPLY_HEAD = "OK\n";
inline constexpr std::string_view PENDING_REPLY_TAIL = "END\n";

// A TAG or UNTAG may carry a pidfd of its process, which it then acts on whatever number it
// names: the whole line and exactly one descriptor sent together in one message (SCM_RIGHTS).

// A reply as a client reads it: its one line without the line feed.
constexpr std::string_view reply_line(std::string_view reply) {
    return reply.substr(0, reply.size() - 1);
}
