#include "ctl_args.h"

#include "wire_protocol.h"

#include <cstdio>

namespace {
constexpr std::string_view SOCK_OPTION = "--sock";
constexpr std::string_view TIMEOUT_OPTION = "--timeout=";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A whole decimal number of digits only, capped at `cap + 1` so that no value wraps.
std::optional<int64_t> parse_digits(std::string_view text, int64_t cap) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > cap) value = cap + 1;
    }
    return value;
}
} // namespace

std::optional<int32_t> parse_pid(std::string_view text) {
    std::optional<int64_t> value = parse_digits(text, CTL_PID_MAX);
    if (!value || *value < 1 || *value > CTL_PID_MAX) return std::nullopt;
    return static_cast<int32_t>(*value);
}

std::string agent_problem(std::string_view agent) {
    if (agent.empty()) return "the agent is empty";
    if (agent.size() > CTL_AGENT_MAX)
        return "the agent is longer than " + std::to_string(CTL_AGENT_MAX) + " bytes";
    for (char c : agent) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte < 0x20 || byte == 0x7f)
            return "the agent holds white space or a control character";
    }
    return {};
}

bool is_mode(std::string_view word) {
    return word == "phone" || word == "gaming";
}

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else
            out += c;
    }
    return out;
}

bool is_help_option(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

std::optional<global_options> parse_global_options(std::span<const std::string_view> args,
                                                   const char* env_sock, std::string& problem) {
    global_options options;
    options.sock_path = env_sock ? env_sock : DEFAULT_SOCK_PATH;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!arg.starts_with("-")) break;
        if (arg.starts_with(SOCK_OPTION) && arg.size() > SOCK_OPTION.size() &&
            arg[SOCK_OPTION.size()] == '=') {
            options.sock_path = arg.substr(SOCK_OPTION.size() + 1);
        } else if (arg == SOCK_OPTION) {
            if (i + 1 == args.size()) {
                problem = "--sock needs a path";
                return std::nullopt;
            }
            options.sock_path = args[++i];
        } else if (arg.starts_with(TIMEOUT_OPTION)) {
            std::optional<int64_t> seconds =
                parse_digits(arg.substr(TIMEOUT_OPTION.size()), CTL_TIMEOUT_MAX_S);
            if (!seconds || *seconds < 1 || *seconds > CTL_TIMEOUT_MAX_S) {
                problem = "--timeout wants a whole number of seconds from 1 to " +
                          std::to_string(CTL_TIMEOUT_MAX_S);
                return std::nullopt;
            }
            options.timeout_s = static_cast<int>(*seconds);
        } else if (is_help_option(arg)) {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            problem = "unknown option '" + printable(arg) + "'";
            return std::nullopt;
        }
    }
    options.command_at = i;
    return options;
}

std::optional<run_options> parse_run_args(std::span<const std::string_view> args,
                                          std::string& problem) {
    constexpr std::string_view MODE_OPTION = "--mode";
    run_options options;
    bool have_agent = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (is_help_option(arg)) {
            options.help = true;
            return options;
        }
        if (arg == "--strict") {
            options.strict = true;
        } else if (arg == MODE_OPTION || arg.starts_with("--mode=")) {
            if (arg == MODE_OPTION && i + 1 == args.size()) {
                problem = "--mode needs phone or gaming";
                return std::nullopt;
            }
            std::string_view mode =
                arg == MODE_OPTION ? args[++i] : arg.substr(MODE_OPTION.size() + 1);
            if (!is_mode(mode)) {
                problem = "unknown mode '" + printable(mode) + "' (want phone or gaming)";
                return std::nullopt;
            }
            options.mode = mode;
        } else if (arg.starts_with("-") && arg.size() > 1) {
            problem = "unknown option '" + printable(arg) + "'";
            return std::nullopt;
        } else if (!have_agent) {
            options.agent = arg;
            have_agent = true;
        } else {
            break;
        }
    }
    if (!have_agent) {
        problem = "an agent and a program are needed";
        return std::nullopt;
    }
    if (std::string why = agent_problem(options.agent); !why.empty()) {
        problem = why + ": '" + printable(options.agent) + "'";
        return std::nullopt;
    }
    if (i == args.size()) {
        problem = "a program to run is needed";
        return std::nullopt;
    }
    options.program_at = i;
    return options;
}
