#include "ctl_args.h"

#include <cstdio>

namespace {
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

std::optional<int> parse_timeout(std::string_view text) {
    std::optional<int64_t> seconds = parse_digits(text, CTL_TIMEOUT_MAX_S);
    if (!seconds || *seconds < 1 || *seconds > CTL_TIMEOUT_MAX_S) return std::nullopt;
    return static_cast<int>(*seconds);
}
