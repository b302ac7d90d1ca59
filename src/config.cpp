#include "config.h"

#include <cstdlib>
#include <string_view>

namespace {
constexpr std::string_view PROC_OPTION = "--proc=";
constexpr std::string_view SOCK_OPTION = "--sock=";

// The value after `prefix` when `arg` begins with it, else null.
const char* option_value(const char* arg, std::string_view prefix) {
    return std::string_view(arg).starts_with(prefix) ? arg + prefix.size() : nullptr;
}
} // namespace

daemon_config settle_config(std::span<char* const> args) {
    daemon_config config;
    if (const char* env_proc = getenv("QUELVARK_PROC")) config.proc_base = env_proc;
    if (const char* env_sock = getenv("QUELVARK_SOCK")) config.sock_path = env_sock;
    for (const char* arg : args) {
        if (const char* value = option_value(arg, PROC_OPTION))
            config.proc_base = value;
        else if (const char* value = option_value(arg, SOCK_OPTION))
            config.sock_path = value;
    }
    return config;
}
