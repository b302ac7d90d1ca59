#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Checks of what a user types, done before anything is sent to the daemon. Every value that
// passes can be put on a request line without starting a second one. Pure: no I/O.

inline constexpr int32_t CTL_PID_MAX = INT32_MAX; // pids run from 1 to this
inline constexpr int CTL_TIMEOUT_DEFAULT_S = 3;   // each wait: connect, being served, a reply
inline constexpr int CTL_TIMEOUT_MAX_S = 3600;

// A process id: decimal digits only (leading zeros allowed, no sign), from 1 to CTL_PID_MAX.
std::optional<int32_t> parse_pid(std::string_view text);

// Why `agent` cannot be sent as an agent argument (empty, longer than the daemon's words, white
// space or another control byte), or an empty string when it can.
std::string agent_problem(std::string_view agent);

// The modes MODE accepts (MODE_NAMES), in order, with `separator` between them.
std::string mode_list(std::string_view separator);
// Why `word` is not a mode ("unknown mode 'WORD' (want ...)"), or an empty string when it is.
std::string mode_problem(std::string_view word);

// `text` for a message or a listing: line feed, tab and carriage return shown as \n, \t and \r,
// everything else as terminal_text shows a word (ctl_terminal_text.h): the other terminal
// controls and bytes that are not UTF-8 as \xHH, printable UTF-8 as itself.
std::string printable(std::string_view text);

// A --timeout value: whole seconds (digits only) from 1 to CTL_TIMEOUT_MAX_S.
std::optional<int> parse_timeout(std::string_view text);
