#pragma once

#include "kernel.h"
#include "peer_access.h"
#include "pending.h"
#include "process.h"
#include "status_text.h"
#include "wire_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <sys/types.h>

struct daemon_state;

// Executing one request: a step over the daemon's state that fills in the reply and knows no
// socket. TAG, UNTAG and MODE are judged for the peer that sent them (peer_access.h), then
// always try the kernel first; when the write fails the action is queued for replay and the
// client told "OK queued (split-brain)". A refused one is logged, and nothing is written or
// queued.

// The argument texts of TAG, UNTAG and MODE, read field by field from the start, with
// ARG_SPACE as white space. A number field skips white space and takes a decimal number, and
// fails when the value does not fit 32 bits. A word field skips white space and takes a word.
// Whatever follows the last field is ignored. Pure: no I/O.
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

// Descriptors that came with a request line in the same message.
struct line_descriptors {
    int fd = -1;      // the first of them, or -1; set to -1 when the step takes it
    size_t count = 0; // how many came; more than could be taken count as one more
};

// STATUS with a whole status text.
inline constexpr size_t STATUS_REPLY_MAX =
    STATUS_REPLY_HEAD.size() + STATUS_TEXT_MAX + STATUS_REPLY_TAIL.size();

// PENDING with a full queue of the longest action texts, each waiting for as many seconds as a
// 64-bit number holds.
inline constexpr size_t AGE_TEXT_MAX = std::numeric_limits<int64_t>::digits10 + 1;
inline constexpr size_t PENDING_LINE_MAX = AGE_TEXT_MAX + 1 + ACTION_TEXT_MAX + 1;
inline constexpr size_t PENDING_REPLY_MAX =
    PENDING_REPLY_HEAD.size() + QUEUE_LEN * PENDING_LINE_MAX + PENDING_REPLY_TAIL.size();

// The longest reply.
inline constexpr size_t REPLY_MAX = std::max(STATUS_REPLY_MAX, PENDING_REPLY_MAX);

// The length comes first: a record that holds a reply_text, constructed, touches only the
// page its small fields are on, not the text's.
struct reply_text {
    size_t len = 0;            // 0: nothing to send
    char bytes[REPLY_MAX + 1]; // one more for the NUL of formatting and of the status read

    std::string_view view() const { return {bytes, len}; }
};

// The PENDING reply for `pending` at the second `now`, on the clock the queue stamps its
// actions with: each action's age is `now` less its stamp, 0 when the clock has been set back
// since. Pure: no I/O.
void pending_reply(const pending_queue& pending, time_t now, reply_text& reply);

enum class after_request { next_line, close };

// Executes `request`, one request line's text (without its line end, not empty) sent by `peer`
// with the descriptors `sent`, and leaves its reply in `reply`. QUIT leaves none and asks for
// the connection to be closed. A TAG or UNTAG with one pidfd acts on that process; when its
// write fails the step hands the pidfd to the pending queue (sent.fd set to -1), which keeps it
// with the queued action or, full and refusing it ("ERR queue full"), closes it. The caller
// closes what is left.
after_request execute_request(daemon_state& state, peer_identity& peer, std::string_view request,
                              line_descriptors& sent, reply_text& reply);
