/*
 * Calls made in sequence on one view walk a line field by field: white space is skipped, a number
 * or word is taken, and a number's range is checked separately.
 */
#include "field_scanner.h"

#include <algorithm>
#include <limits>

void skip_space(std::string_view& s, std::string_view space) {
    while (!s.empty() && is_space_in(space, s.front()))
        s.remove_prefix(1);
}

std::optional<int64_t> take_decimal(std::string_view& s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !is_digit(s.front())) return std::nullopt;
    int64_t magnitude = 0;
    // Clamping at every digit keeps the next product far below the int64_t limit, so 99999999999
    // ends as 4294967296 however many digits follow.
    for (; !s.empty() && is_digit(s.front()); s.remove_prefix(1))
        magnitude = std::min(magnitude * 10 + (s.front() - '0'), DECIMAL_CEILING);
    return negative ? -magnitude : magnitude;
}

std::optional<int32_t> as_int32(int64_t value) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<std::string_view> take_word(std::string_view& s, std::string_view space) {
    size_t len = 0;
    // With WORD_MAX at 31, a 40-byte run yields 31 bytes and leaves 9 in `s`.
    while (len < s.size() && len < WORD_MAX && !is_space_in(space, s[len]))
        ++len;
    if (len == 0) return std::nullopt;
    std::string_view word = s.substr(0, len);
    s.remove_prefix(len);
    return word;
}
