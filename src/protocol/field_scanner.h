#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The fields that the kernel's status lines and the requests' arguments are made of, read from
// the front of a text. Each reader consumes what it takes; on failure the text is left wherever
// reading stopped, and the caller gives up on the line or argument. Pure: no I/O.

// The two grammars separate fields by different white space, on purpose:
// - a status line may come from a file with CRLF line ends, so CR is white space there;
// - a request line is cut at its first CR before its arguments are read, so none can hold one.
// A word given as an agent number is read as strtol reads a whole word: it may begin with any
// of C's white space, line feed included.
inline constexpr std::string_view STATUS_SPACE = " \t\r\v\f";
inline constexpr std::string_view ARG_SPACE = " \t\v\f";
inline constexpr std::string_view NUMBER_WORD_SPACE = " \t\n\v\f\r";

// The longest word field (an agent name, a role, a mode, an agent argument); the rest of a
// longer run of non-white space is left unread.
inline constexpr size_t WORD_MAX = 31;

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool is_space_in(std::string_view space, char c) {
    return space.find(c) != std::string_view::npos;
}

void skip_space(std::string_view& s, std::string_view space);

// An optional sign and one or more digits. The value's magnitude is held at DECIMAL_CEILING
// once it passes it, so a longer number never wraps into a small one; callers ask only whether
// the value fits 32 bits or lies within a small range.
inline constexpr int64_t DECIMAL_CEILING = int64_t{1} << 32;
std::optional<int64_t> take_decimal(std::string_view& s);

// The value as a signed 32-bit number, or nothing when it does not fit. Where the grammars
// differ on a number that does not fit: an argument fails as a field, while a status line still
// lists an agent, with id -1.
std::optional<int32_t> as_int32(int64_t value);

// A run of 1 to WORD_MAX bytes that are not `space`; fails on an empty run.
std::optional<std::string_view> take_word(std::string_view& s, std::string_view space);
