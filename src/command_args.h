#pragma once

#include "field_scanner.h"

#include <cstdint>
#include <optional>
#include <string_view>

// The argument texts of TAG, UNTAG and MODE, read field by field from the start, with
// ARG_SPACE as white space. A number field skips white space and takes a decimal number, and
// fails when the value does not fit 32 bits. A word field skips white space and takes a word.
// Whatever follows the last field is ignored. Pure: no I/O.

struct arg_word {
    char text[WORD_MAX + 1]; // NUL-terminated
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
