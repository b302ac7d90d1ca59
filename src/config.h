#pragma once

#include "kernel.h"
#include "log.h"
#include "wire_protocol.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <sys/types.h>

// How the daemon is set up, settled once at start-up from the environment (QUELVARK_PROC,
// QUELVARK_SOCK, QUELVARK_POLICY, QUELVARK_ADMIN_GROUP, RUNTIME_DIRECTORY), then the command line
// ("--proc=", "--sock=", "--policy=", "--admin-group=", "--state-dir="); a later option wins over
// an earlier one and the command line over the environment. An empty value is taken as given. Every
// value points into the environment or the argument vector; nothing is copied.
//
// Options fail closed: an argument that begins with "-" and is not exactly one of the options
// ("--polcy=owner", "--sock PATH", "--PROC=x", "--policy=OWNER") stops the start, where the
// daemon would otherwise run with other settings than asked, such as leaving every client free
// to steer. "-h" is "--help". Arguments that do not begin with "-" are ignored, as they always
// were.

// Who may steer through the socket. open: everyone may send every request. owner: PING, QUIT
// and STATUS are open to all; TAG and UNTAG to an administrator or to the owner of the target
// process; MODE to administrators. An administrator is uid 0 or a member of the admin group.
enum class access_policy : uint8_t { open, owner };

// What the command line asks the program to do.
enum class startup_request : uint8_t { serve, help, version };

struct daemon_config {
    const char* proc_base = DEFAULT_PROC_BASE;
    const char* sock_path = DEFAULT_SOCK_PATH;
    access_policy policy = access_policy::open;
    const char* policy_name = "open";  // as given, for messages
    bool policy_known = true;          // false: policy_name names no policy
    const char* admin_group = nullptr; // as given; null when none
    // Where the pending queue is kept across restarts (queue_state.h): --state-dir, else the
    // first of the ':'-separated paths of RUNTIME_DIRECTORY (systemd's RuntimeDirectory=);
    // empty: the queue lives in the process alone.
    std::string_view state_dir = {};
    const char* bad_option = nullptr; // the first argument beginning with "-" that is none
    gid_t admin_gid = 0;              // admin_group's id, once looked up at start-up
    startup_request request = startup_request::serve;
    // Whether clients in other pid namespaces are told apart: settled at start-up, off where
    // /proc does not show pid namespaces.
    bool pid_namespace_check = true;
    // Whether a connected socket gives a pidfd of its peer (SO_PEERPIDFD, Linux 6.5): settled
    // at start-up; without it the daemon opens one as it accepts the connection.
    bool peer_pidfd_from_socket = true;
};

// The daemon's environment variables as found; null when unset.
struct config_environment {
    const char* proc = nullptr;
    const char* sock = nullptr;
    const char* policy = nullptr;
    const char* admin_group = nullptr;
    const char* runtime_directory = nullptr;
};
config_environment read_environment();

// The settings from `env`, then from `args` (the arguments after the program name). "--help"
// (or "-h") and "--version" ask for the text instead of the daemon; the first argument that
// begins with "-" and is no option is kept in bad_option; an argument that does not begin with
// "-" is ignored without a message. Pure: an unknown policy is reported by policy_known, for
// the caller to refuse; the admin group is not looked up here.
daemon_config read_settings(std::span<char* const> args, const config_environment& env);

// read_settings over this process's environment.
daemon_config settle_config(std::span<char* const> args);

// The command line checked, before anything else is done (--help and --version included): false,
// with the refusal printed, when it holds an argument that begins with "-" and is no option.
// One that looks like an access option is refused with log_event::BAD_OPTION, any other with
// log_event::UNKNOWN_OPTION. A configuration error: exit status CONFIG_ERROR_STATUS.
bool check_arguments(const daemon_config& config, const daemon_log& log);

// Every setting that stops the start, checked: a bad argument (check_arguments), an unknown policy
// or admin group (whose id it looks up), a kernel directory whose paths do not fit. Logs the policy
// when it is owner. False, with the refusal printed, when the daemon must not start: a
// configuration error, exit status CONFIG_ERROR_STATUS.
bool check_settings(daemon_config& config, daemon_log& log);
inline constexpr int CONFIG_ERROR_STATUS = 2;

// The text of --help and of --version, each ending in a line feed.
extern const char* const USAGE_TEXT;
extern const char* const VERSION_TEXT;
