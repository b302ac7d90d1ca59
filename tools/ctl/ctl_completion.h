#pragma once

#include <optional>
#include <string>
#include <string_view>

// quelvarkctl's bash completion, written at build time: the script is a template
// (quelvarkctl.bash-completion.in) whose logic reads its word lists from bash definitions that
// are made here from the command table. Pure: no I/O.

// The template's line that the definitions replace.
inline constexpr std::string_view COMPLETION_DEFINITIONS_LINE = "@QUELVARKCTL_DEFINITIONS@";

// The definitions: the commands, the modes, the options that take a value, and for each command
// (and before any) the options offered after its word and what each of its arguments is.
// Throws std::invalid_argument for a name that is not a plain word (letters, digits, '-'),
// which the script could not hold unquoted.
std::string completion_definitions();

// `script_template` with its definitions line replaced; nullopt when it has no such line.
std::optional<std::string> completion_script(std::string_view script_template);
