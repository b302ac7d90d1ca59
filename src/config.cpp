#include "config.h"

#include <cstdlib>
#include <string_view>

const char* proc_base = DEFAULT_PROC_BASE;
const char* sock_path = DEFAULT_SOCK_PATH;

namespace {
constexpr std::string_view PROC_OPTION = "--proc=";
constexpr std::string_view SOCK_OPTION = "--sock=";

// The value after `prefix` when `arg` begins with it, else null.
const char* option_value(const char* arg, std::string_view prefix) {
    return std::string_view(arg).starts_with(prefix) ? arg + prefix.size() : nullptr;
}
} // namespace

void settle_config(std::span<char* const> args) {
    const char* env_proc = getenv("QUELVARK_PROC");
    const char* env_sock = getenv("QUELVARK_SOCK");
    proc_base = env_proc ? env_proc : DEFAULT_PROC_BASE;
    sock_path = env_sock ? env_sock : DEFAULT_SOCK_PATH;
    for (const char* arg : args) {
        if (const char* value = option_value(arg, PROC_OPTION))
            proc_base = value;
        else if (const char* value = option_value(arg, SOCK_OPTION))
            sock_path = value;
    }
}
