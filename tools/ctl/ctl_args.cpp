/*
 * Turns typed words into checked numbers or into the text of a refusal. Both number parsers share
 * one digit reader, which clamps large values, and then apply their own range. A refusal that
 * quotes a typed mode escapes it first.
 */
#include "ctl_args.h"

#include "byte_escape.h"
#include "ctl_terminal_text.h"
#include "wire_protocol.h"

namespace {
// A whole decimal number of digits only, capped at `cap + 1` so that no value wraps.
std::optional<int64_t> parse_digits(std::string_view text, int64_t cap) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Once past the cap the value stays at cap + 1 while later characters are still checked:
        // with cap 3600, "36000" gives 3601, which the caller's range test refuses.
        if (value > cap) value = cap + 1;
    }
    return value;
}

constexpr bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// The control bytes that have a short escape of their own, and those escapes.
constexpr std::string_view NAMED_CONTROLS = "\n\t\r";
// Must keep the order of NAMED_CONTROLS, since printable uses a character's position there as the
// index here.
constexpr std::string_view CONTROL_NAMES[] = {"\\n", "\\t", "\\r"};
} // namespace

std::optional<int32_t> parse_pid(std::string_view text) {
    std::optional<int64_t> value = parse_digits(text, CTL_PID_MAX);
    if (!value || *value < 1 || *value > CTL_PID_MAX) return std::nullopt;
    return static_cast<int32_t>(*value);
}

std::string agent_problem(std::string_view agent) {
    if (agent.empty()) return "the agent is empty";
    if (agent.size() > WORD_MAX) // the daemon would cut it
        return "the agent is longer than " + std::to_string(WORD_MAX) + " bytes";
    for (char c : agent) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Tab and line feed count as control bytes here; bytes from 0x80 up pass, so UTF-8 names
        // are accepted.
        if (byte == ' ' || is_control(byte))
            return "the agent holds white space or a control character";
    }
    return {};
}

std::string mode_list(std::string_view separator) {
    std::string list;
    for (std::string_view mode : MODE_NAMES) {
        if (!list.empty()) list += separator;
        list += mode;
    }
    return list;
}

std::string mode_problem(std::string_view word) {
    if (is_mode_name(word)) return {};
    return "unknown mode '" + printable(word) + "' (want " + mode_list(" or ") + ")";
}

std::string printable(std::string_view text) {
    std::string out;
    for (;;) {
        size_t named = text.find_first_of(NAMED_CONTROLS);
        // Cutting at these ASCII bytes cannot split a valid UTF-8 character. With none left, named
        // is npos and the whole rest is taken.
        out += terminal_text(text.substr(0, named));
        if (named == std::string_view::npos) return out;
        out += CONTROL_NAMES[NAMED_CONTROLS.find(text[named])];
        text.remove_prefix(named + 1);
    }
}

std::optional<int> parse_timeout(std::string_view text) {
    std::optional<int64_t> seconds = parse_digits(text, CTL_TIMEOUT_MAX_S);
    if (!seconds || *seconds < 1 || *seconds > CTL_TIMEOUT_MAX_S) return std::nullopt;
    return static_cast<int>(*seconds);
}
