/*
 * Parses command arguments with two small readers that share one view: each takes its field off
 * the front, so the order of calls is the order of fields. The first field that fails ends the
 * parse with nothing.
 */
#include "command_args.h"

#include <cstring>

namespace {
std::optional<int32_t> take_number(std::string_view& s) {
    skip_space(s, ARG_SPACE);
    std::optional<int64_t> value = take_decimal(s);
    return value ? as_int32(*value) : std::nullopt;
}

std::optional<arg_word> take_arg_word(std::string_view& s) {
    skip_space(s, ARG_SPACE);
    std::optional<std::string_view> taken = take_word(s, ARG_SPACE);
    if (!taken) return std::nullopt;
    // Zero-filled, so the copied bytes are followed by a NUL; this needs `take_word` to return at
    // most WORD_MAX bytes.
    arg_word word{};
    memcpy(word.text, taken->data(), taken->size());
    return word;
}
} // namespace

std::optional<tag_args> parse_tag_args(std::string_view args) {
    // From "812 mira" this leaves " mira" for the agent.
    std::optional<int32_t> pid = take_number(args);
    if (!pid) return std::nullopt;
    std::optional<arg_word> agent = take_arg_word(args);
    if (!agent) return std::nullopt;
    return tag_args{*pid, *agent};
}

std::optional<int32_t> parse_untag_args(std::string_view args) {
    return take_number(args);
}

std::optional<arg_word> parse_mode_args(std::string_view args) {
    return take_arg_word(args);
}
