#include "config.h"

#include <cstdlib>
#include <grp.h>
#include <string_view>

namespace {
constexpr std::string_view PROC_OPTION = "--proc=";
constexpr std::string_view SOCK_OPTION = "--sock=";
constexpr std::string_view POLICY_OPTION = "--policy=";
constexpr std::string_view ADMIN_GROUP_OPTION = "--admin-group=";
constexpr std::string_view HELP_OPTION = "--help";
constexpr std::string_view VERSION_OPTION = "--version";

// The value after `prefix` when `arg` begins with it, else null.
const char* option_value(const char* arg, std::string_view prefix) {
    return std::string_view(arg).starts_with(prefix) ? arg + prefix.size() : nullptr;
}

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
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "A socket handed over by systemd (LISTEN_FDS) or Android init\n"
    "(ANDROID_SOCKET_quelvark) is used instead of --sock.\n";

const char* const VERSION_TEXT = "quelvarkd " QUELVARK_VERSION "\n";

daemon_config settle_config(std::span<char* const> args) {
    daemon_config config;
    if (const char* env_proc = getenv("QUELVARK_PROC")) config.proc_base = env_proc;
    if (const char* env_sock = getenv("QUELVARK_SOCK")) config.sock_path = env_sock;
    if (const char* env_policy = getenv("QUELVARK_POLICY")) set_policy(config, env_policy);
    if (const char* env_group = getenv("QUELVARK_ADMIN_GROUP")) config.admin_group = env_group;
    for (const char* arg : args) {
        if (const char* value = option_value(arg, PROC_OPTION))
            config.proc_base = value;
        else if (const char* value = option_value(arg, SOCK_OPTION))
            config.sock_path = value;
        else if (const char* value = option_value(arg, POLICY_OPTION))
            set_policy(config, value);
        else if (const char* value = option_value(arg, ADMIN_GROUP_OPTION))
            config.admin_group = value;
        else if (arg == HELP_OPTION && config.request == startup_request::serve)
            config.request = startup_request::help;
        else if (arg == VERSION_OPTION && config.request == startup_request::serve)
            config.request = startup_request::version;
    }
    return config;
}

bool settle_access(daemon_config& config, log_stamp& log) {
    if (!config.policy_known) {
        log_refusal(log_event::UNKNOWN_POLICY, config.policy_name);
        return false;
    }
    if (config.admin_group) {
        const group* admins = getgrnam(config.admin_group);
        if (!admins) {
            log_refusal(log_event::UNKNOWN_GROUP, config.admin_group);
            return false;
        }
        config.admin_gid = admins->gr_gid;
    }
    if (config.policy == access_policy::owner)
        log_line(log, log_event::POLICY_OWNER, config.admin_group ? config.admin_group : "(none)");
    return true;
}
