#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text from the kernel (its status text, the agents' names and roles) as the client shows it on
// a terminal: UTF-8 read character by character, so that printable text in any script reads as
// written while nothing in it can steer the terminal or reorder the line. Pure: no I/O.

// One character of valid UTF-8: its code point and how many bytes it takes.
struct utf8_char {
    char32_t code_point;
    size_t length;
};

// The character that `bytes` begins with; nullopt when they are empty or do not begin with
// valid UTF-8 (a stray continuation byte, a sequence cut short, an overlong form, a surrogate,
// or a code point beyond U+10FFFF).
std::optional<utf8_char> leading_utf8_char(std::string_view bytes);

// Whether a terminal acts on `code_point` rather than showing it: the C0 controls (U+0000 to
// U+001F), DEL, the C1 controls (U+0080 to U+009F), Unicode's line and paragraph separators
// (U+2028, U+2029), which end a line, and its bidirectional controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which reorder the rest of the line.
bool is_terminal_control(char32_t code_point);

// What `terminal_text` keeps of a text's layout: nothing (a word, a name), or its line feeds and
// tabs (a multi-line text, whose lines and columns stay as they are).
enum class text_layout { escaped, kept };

// `bytes` with every byte of a terminal control (is_terminal_control) and every byte that is
// not part of valid UTF-8 written as `\xHH` (escape_bytes's form, two lower-case hex digits);
// with text_layout::kept, line feed and tab stay themselves. Every other character, backslash
// included, stays as it is, so printable UTF-8 comes out unchanged. The result is valid UTF-8.
std::string terminal_text(std::string_view bytes, text_layout layout = text_layout::escaped);
