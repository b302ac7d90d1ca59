/*
 * Turns the environment and the command line into the daemon's settings, then checks them.
 * read_settings only gathers: environment values go in first, arguments overwrite them, and an
 * unknown policy name or the first unusable option is recorded instead of failing there.
 * check_settings then judges those records, logs what is wrong and returns false at the first
 * problem. It also fills in admin_gid from the group's name, so it has to run before that gid or
 * the policy is relied on.
 */
#include "config.h"

#include <cstdlib>
#include <grp.h>
#include <string_view>

namespace {
constexpr std::string_view PROC_OPTION = "--proc=";
constexpr std::string_view SOCK_OPTION = "--sock=";
constexpr std::string_view POLICY_OPTION = "--policy=";
constexpr std::string_view ADMIN_GROUP_OPTION = "--admin-group=";
constexpr std::string_view STATE_DIR_OPTION = "--state-dir=";
constexpr std::string_view HELP_OPTION = "--help";
constexpr std::string_view SHORT_HELP_OPTION = "-h";
constexpr std::string_view VERSION_OPTION = "--version";

// The value after `prefix` when `arg` begins with it, else null.
const char* option_value(const char* arg, std::string_view prefix) {
    // An empty value still counts as given: "--proc=" yields a pointer to the closing NUL, not
    // null, and so replaces what the environment set.
    return std::string_view(arg).starts_with(prefix) ? arg + prefix.size() : nullptr;
}

// Whether `arg` looks like one of the access options: "--policy" or "--admin-group" at its start
// in any letter case, or the same with one dash.
bool looks_like_access_option(std::string_view arg) {
    // Two dashes are tested first, since "--policy" also starts with one and would keep a dash
    // that matches no name.
    if (arg.starts_with("--"))
        arg.remove_prefix(2);
    else if (arg.starts_with("-"))
        arg.remove_prefix(1);
    else
        return false;
    for (std::string_view name : {std::string_view("policy"), std::string_view("admin-group")}) {
        // Keeps arg[i] below in range. What follows the name is not looked at, so "-Policy=owner"
        // and a bare "--policy" both match.
        if (arg.size() < name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            char c =
                arg[i] >= 'A' && arg[i] <= 'Z' ? static_cast<char>(arg[i] + 'a' - 'A') : arg[i];
            same = c == name[i];
        }
        if (same) return true;
    }
    return false;
}

// An unknown name leaves `policy` as it was and clears policy_known, which check_settings turns
// into a refusal. A later call with a known name sets policy_known again, so a valid --policy
// overrides a bad QUELVARK_POLICY.
void set_policy(daemon_config& config, const char* name) {
    std::string_view word(name);
    config.policy_name = name;
    config.policy_known = word == "open" || word == "owner";
    if (config.policy_known)
        config.policy = word == "owner" ? access_policy::owner : access_policy::open;
}
} // namespace

const char* const USAGE_TEXT =
    "usage: quelvarkd [--proc=DIR] [--sock=PATH] [--policy=open|owner] [--admin-group=NAME]\n"
    "                 [--state-dir=DIR]\n"
    "Forwards requests from a UNIX socket to the kernel module's control files.\n"
    "\n"
    "  --proc=DIR          the module's control directory\n"
    "                      (QUELVARK_PROC; default /proc/quelvark)\n"
    "  --sock=PATH         the control socket\n"
    "                      (QUELVARK_SOCK; default " QUELVARK_DEFAULT_SOCK_PATH ")\n"
    "  --policy=POLICY     open: every client may send every request (the default);\n"
    "                      owner: TAG and UNTAG of the client's own processes, MODE\n"
    "                      for administrators only (QUELVARK_POLICY)\n"
    "  --admin-group=NAME  members of this group are administrators, as root is\n"
    "                      (QUELVARK_ADMIN_GROUP)\n"
    "  --state-dir=DIR     keep the pending actions in DIR, so that they outlive a\n"
    "                      restart; a directory in memory, as systemd's\n"
    "                      RuntimeDirectory= (RUNTIME_DIRECTORY, its first path);\n"
    "                      default: none, the queue is lost at exit\n"
    "  -h, --help          this text\n"
    "  --version           the version\n"
    "\n"
    "A socket handed over by systemd (LISTEN_FDS) or Android init\n"
    "(ANDROID_SOCKET_quelvark) is used instead of --sock.\n";

const char* const VERSION_TEXT = "quelvarkd " QUELVARK_VERSION "\n";

// getenv gives null for an unset variable, which read_settings takes as "keep the default". The
// values are matched by position, so their order must follow the fields of config_environment.
config_environment read_environment() {
    return {getenv("QUELVARK_PROC"), getenv("QUELVARK_SOCK"), getenv("QUELVARK_POLICY"),
            getenv("QUELVARK_ADMIN_GROUP"), getenv("RUNTIME_DIRECTORY")};
}

daemon_config settle_config(std::span<char* const> args) {
    return read_settings(args, read_environment());
}

// Works on the environment passed in and does no logging or lookup. When an option is repeated the
// last value wins, while for help or version, and for bad options, the first one is kept.
daemon_config read_settings(std::span<char* const> args, const config_environment& env) {
    daemon_config config;
    if (env.proc) config.proc_base = env.proc;
    if (env.sock) config.sock_path = env.sock;
    if (env.policy) set_policy(config, env.policy);
    if (env.admin_group) config.admin_group = env.admin_group;
    if (env.runtime_directory) {
        std::string_view paths(env.runtime_directory);
        // "/run/a:/run/b" gives "/run/a"; without a colon find returns npos and substr takes the
        // whole text.
        config.state_dir = paths.substr(0, paths.find(':'));
    }
    for (const char* arg : args) {
        const char* value = nullptr;
        if ((value = option_value(arg, PROC_OPTION))) {
            config.proc_base = value;
        } else if ((value = option_value(arg, SOCK_OPTION))) {
            config.sock_path = value;
        } else if ((value = option_value(arg, POLICY_OPTION)) &&
                   (std::string_view(value) == "open" || std::string_view(value) == "owner")) {
            // Reached for the two known names alone. "--policy=opne" fails the condition, matches
            // no later option and ends up as bad_option.
            set_policy(config, value);
        } else if ((value = option_value(arg, ADMIN_GROUP_OPTION))) {
            config.admin_group = value;
        } else if ((value = option_value(arg, STATE_DIR_OPTION))) {
            config.state_dir = value;
        } else if (arg == HELP_OPTION || arg == SHORT_HELP_OPTION || arg == VERSION_OPTION) {
            if (config.request == startup_request::serve)
                config.request =
                    arg == VERSION_OPTION ? startup_request::version : startup_request::help;
        } else if (arg[0] == '-') {
            // Arguments without a leading dash fall through and are ignored.
            if (!config.bad_option) config.bad_option = arg;
        }
    }
    return config;
}

// Looks at nothing but bad_option. A misspelt access option such as "--Policy=owner" gets its own
// log event, apart from other unknown options.
bool check_arguments(const daemon_config& config, const daemon_log& log) {
    if (!config.bad_option) return true;
    log_unstamped(log, log_priority::error,
                  looks_like_access_option(config.bad_option) ? log_event::BAD_OPTION
                                                              : log_event::UNKNOWN_OPTION,
                  config.bad_option);
    return false;
}

bool check_settings(daemon_config& config, daemon_log& log) {
    if (!check_arguments(config, log)) return false;
    if (!proc_base_fits(config.proc_base)) {
        log_unstamped(log, log_priority::error, log_event::PROC_BASE_TOO_LONG, PROC_PATH_MAX,
                      config.proc_base);
        return false;
    }
    if (!config.policy_known) {
        log_unstamped(log, log_priority::error, log_event::UNKNOWN_POLICY, config.policy_name);
        return false;
    }
    if (config.admin_group) {
        // Null means no such group or a failed lookup, and either stops the start, even under the
        // open policy. The record belongs to the C library and a later lookup may overwrite it, so
        // just the gid is kept.
        const group* admins = getgrnam(config.admin_group);
        if (!admins) {
            log_unstamped(log, log_priority::error, log_event::UNKNOWN_GROUP, config.admin_group);
            return false;
        }
        config.admin_gid = admins->gr_gid;
    }
    // Comes after every check, so the line is logged only for settings that were accepted.
    if (config.policy == access_policy::owner)
        log_line(log, log_priority::info, log_event::POLICY_OWNER,
                 config.admin_group ? config.admin_group : "(none)");
    return true;
}
