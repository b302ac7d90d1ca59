#pragma once

#include "wire_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

// The fields that the kernel's status lines and the requests' arguments are made of, read from
// the front of a text. Each reader consumes what it takes; on failure the text is left wherever
// reading stopped, and the caller gives up on the line or argument. Pure: no I/O. Defined here,
// inline, because they run for every byte of every request and status line.

// A set of bytes, tested with one table look-up.
class char_class {
  public:
    constexpr explicit char_class(std::string_view members) {
        for (char c : members)
            table_[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool has(char c) const { return table_[static_cast<unsigned char>(c)]; }

  private:
    std::array<bool, 256> table_{};
};

// The two grammars separate fields by different white space, on purpose:
// - a status line may come from a file with CRLF line ends, so CR is white space there;
// - a request line is cut at its first CR before its arguments are read, so none can hold one.
// A word given as an agent number is read as strtol reads a whole word: it may begin with any
// of C's white space, line feed included.
inline constexpr char_class STATUS_SPACE{" \t\r\v\f"};
inline constexpr char_class ARG_SPACE{" \t\v\f"};
inline constexpr char_class NUMBER_WORD_SPACE{" \t\n\v\f\r"};

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr void skip_space(std::string_view& s, const char_class& space) {
    size_t at = 0;
    while (at < s.size() && space.has(s[at]))
        ++at;
    s.remove_prefix(at);
}

// An optional sign and one or more digits. The value's magnitude is held at DECIMAL_CEILING
// once it passes it, so a longer number never wraps into a small one; callers ask only whether
// the value fits 32 bits or lies within a small range.
inline constexpr int64_t DECIMAL_CEILING = int64_t{1} << 32;

constexpr std::optional<int64_t> take_decimal(std::string_view& s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    size_t at = 0;
    int64_t magnitude = 0;
    for (; at < s.size() && is_digit(s[at]); ++at)
        magnitude = std::min(magnitude * 10 + (s[at] - '0'), DECIMAL_CEILING);
    if (at == 0) return std::nullopt;
    s.remove_prefix(at);
    return negative ? -magnitude : magnitude;
}

// All of `s` as an unsigned decimal: digits alone, without a sign or a blank, the value held as
// take_decimal holds it; nothing for any other text. For a value better held than refused when
// too long (a watchdog interval, a count); whole_number below reads one exactly.
constexpr std::optional<int64_t> whole_unsigned_decimal(std::string_view s) {
    if (s.empty() || !is_digit(s.front())) return std::nullopt;
    std::optional<int64_t> value = take_decimal(s);
    if (!s.empty()) return std::nullopt;
    return value;
}

// The digits at the front of `s` as a `T`, exactly, taken off `s`: no sign, no blank, any
// number of leading zeros. Nothing, and `s` unchanged, when `s` does not begin with a digit or
// its number does not fit `T`. The caller checks what may follow the digits.
template <typename T>
std::optional<T> take_number(std::string_view& s) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    // The digit first: from_chars would take a minus sign for a signed T.
    if (s.empty() || !is_digit(s.front())) return std::nullopt;
    T value{};
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc{}) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
    return value;
}

// All of `s` as a `T`: digits alone, fitting `T`; nothing for any other text.
template <typename T>
std::optional<T> whole_number(std::string_view s) {
    std::optional<T> value = take_number<T>(s);
    return s.empty() ? value : std::nullopt;
}

// The value as a signed 32-bit number, or nothing when it does not fit. Where the grammars
// differ on a number that does not fit: an argument fails as a field, while a status line still
// lists an agent, with id -1.
constexpr std::optional<int32_t> as_int32(int64_t value) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// A word field as taken, NUL-terminated.
struct arg_word {
    char text[WORD_MAX + 1];
};

// A run of 1 to WORD_MAX bytes that are not `space`, the rest of a longer run left unread;
// fails on an empty run.
constexpr std::optional<std::string_view> take_word(std::string_view& s, const char_class& space) {
    size_t len = 0;
    while (len < s.size() && len < WORD_MAX && !space.has(s[len]))
        ++len;
    if (len == 0) return std::nullopt;
    std::string_view word(s.data(), len);
    s.remove_prefix(len);
    return word;
}
