#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The argument texts of TAG, UNTAG and MODE, read field by field from the start. White space
// is blank, tab, vertical tab and form feed. A number field skips white space, takes an
// optional sign and one or more digits, and fails when the value does not fit 32 bits. A word
// field skips white space and takes up to ARG_WORD_MAX bytes of non-white space; the rest of a
// longer word is left unread. Whatever follows the last field is ignored. Pure: no I/O.

inline constexpr size_t ARG_WORD_MAX = 31;

// The command words that take arguments, with their blank ("TAG" alone is no command). A
// pending action's text begins with the same word, so the replay tells them apart by it.
inline constexpr std::string_view TAG_PREFIX = "TAG ";
inline constexpr std::string_view UNTAG_PREFIX = "UNTAG ";
inline constexpr std::string_view MODE_PREFIX = "MODE ";

struct arg_word {
    char text[ARG_WORD_MAX + 1]; // NUL-terminated
};

struct tag_args {
    int32_t pid;
    arg_word agent; // a name or a number, as typed
};

// "<pid> <agent>"; the agent may follow the digits directly ("812mira").
std::optional<tag_args> parse_tag_args(std::string_view args);
// "<pid>"
std::optional<int32_t> parse_untag_args(std::string_view args);
// "<mode>"
std::optional<arg_word> parse_mode_args(std::string_view args);
