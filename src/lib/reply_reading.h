#pragma once

#include "quelvark.h"
#include "wire_protocol.h"

#include <cstddef>
#include <optional>
#include <string_view>

// What libquelvark makes of the daemon's replies, and the checks of what it is asked to send.
// Pure: no I/O. Every text compared with comes from wire_protocol.h. The library is built
// without exceptions and needs no C++ runtime, so these never call a string_view member that
// may throw (substr, starts_with, at): at -O0 even one that cannot throw names the runtime.

namespace libquelvark {

// Reply lines without their line feed, made when compiling (reply_line's substr is not for run
// time).
inline constexpr std::string_view PONG_LINE = reply_line(PONG_REPLY);
inline constexpr std::string_view OK_LINE = reply_line(OK_REPLY);
inline constexpr std::string_view PENDING_HEAD_LINE = reply_line(PENDING_REPLY_HEAD);
inline constexpr std::string_view PENDING_TAIL_LINE = reply_line(PENDING_REPLY_TAIL);
inline constexpr std::string_view STATUS_END_LINE = reply_line(STATUS_REPLY_TAIL.substr(1));

// What a reply line (without its line feed) means. For the STATUS reply of an unreachable
// kernel, *queued (when given) is set to the count of pending actions it names.
quelvark_result reply_line_result(std::string_view line, size_t* queued = nullptr);

// The daemon's refusals: the ERR replies.
constexpr bool is_refusal(quelvark_result result) {
    return result >= QUELVARK_ERR_UNKNOWN_COMMAND && result <= QUELVARK_ERR_OTHER;
}

// The status text that a whole STATUS reply carries, "OK\n" text "\nEND\n"; nullopt when the
// reply has another shape (an ERR reply, one cut short).
std::optional<std::string_view> whole_status_text(std::string_view reply);

// One line of a PENDING list, "<seconds> <action>": the seconds in decimal digits that fit 64
// bits, one blank, an action of 1 to QUELVARK_ACTION_MAX bytes without a NUL. False, leaving
// `out` as it was, for any other line.
bool read_pending_line(std::string_view line, quelvark_pending_action& out);

// Whether `word` goes on a request line as one argument that the daemon reads whole: at most
// WORD_MAX bytes and no byte that ends a word or the line (the daemon reads an empty one as a
// missing argument).
bool sends_as_one_word(std::string_view word);

} // namespace libquelvark
