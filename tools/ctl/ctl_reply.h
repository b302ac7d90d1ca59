#pragma once

#include "quelvark.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the daemon's replies mean to a script: the exit statuses of quelvarkctl, and the
// reading of a reply line. Pure: no I/O.

inline constexpr int CTL_EXIT_OK = 0;          // OK or PONG; also OK queued, with a note
inline constexpr int CTL_EXIT_REFUSED = 1;     // the daemon answered "ERR ..."
inline constexpr int CTL_EXIT_USAGE = 2;       // a bad command line: nothing was sent
inline constexpr int CTL_EXIT_UNREACHABLE = 3; // no connection, or the daemon stayed busy:
                                               // nothing was sent
inline constexpr int CTL_EXIT_NO_REPLY = 4;    // the request went out but no reply in the
                                               // protocol came back in time: its effect is unknown

enum class reply_kind {
    ok,         // "OK", or "OK" and words other than the queued form
    queued,     // "OK queued (split-brain)": the daemon will replay it when the kernel returns
    pong,       // "PONG"
    refused,    // "ERR ..."
    unexpected, // anything else
};

// What a reply line (given without its line feed) means, from what libquelvark made of it.
reply_kind kind_of_reply(quelvark_result result, std::string_view line);
// Reads one reply line, given without its line feed, as libquelvark does.
reply_kind classify_reply(std::string_view line);

// The exit status that a command ending on a reply of this kind returns.
int exit_status_for(reply_kind kind);

// How a TAG or UNTAG named its process: the pid as quelvarkctl sees it, and whether a pidfd of
// the process went with the line. Without one, `pidfd_error` is why none could be opened.
struct process_naming {
    int32_t pid = 0;
    bool by_pidfd = false;
    int pidfd_error = 0;
};

// What a refusal of a TAG or UNTAG says about its process, in plain words, for
// "ERR no such process" and "ERR pid namespace differs"; nullopt for any other reply.
std::optional<std::string> process_refusal(std::string_view line, const process_naming& naming);
