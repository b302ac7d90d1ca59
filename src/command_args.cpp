#include "command_args.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
bool is_arg_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

void skip_space(std::string_view& s) {
    while (!s.empty() && is_arg_space(s.front()))
        s.remove_prefix(1);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<int32_t> take_number(std::string_view& s) {
    skip_space(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !is_digit(s.front())) return std::nullopt;
    // One past the largest magnitude (that of INT32_MIN) marks a value out of range.
    constexpr int64_t out_of_range = int64_t{std::numeric_limits<int32_t>::max()} + 2;
    int64_t magnitude = 0;
    for (; !s.empty() && is_digit(s.front()); s.remove_prefix(1))
        magnitude = std::min(magnitude * 10 + (s.front() - '0'), out_of_range);
    int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<arg_word> take_word(std::string_view& s) {
    skip_space(s);
    size_t len = 0;
    while (len < s.size() && len < ARG_WORD_MAX && !is_arg_space(s[len]))
        ++len;
    if (len == 0) return std::nullopt;
    arg_word word{};
    memcpy(word.text, s.data(), len);
    s.remove_prefix(len);
    return word;
}
} // namespace

std::optional<tag_args> parse_tag_args(std::string_view args) {
    std::optional<int32_t> pid = take_number(args);
    if (!pid) return std::nullopt;
    std::optional<arg_word> agent = take_word(args);
    if (!agent) return std::nullopt;
    return tag_args{*pid, *agent};
}

std::optional<int32_t> parse_untag_args(std::string_view args) {
    return take_number(args);
}

std::optional<arg_word> parse_mode_args(std::string_view args) {
    return take_word(args);
}
