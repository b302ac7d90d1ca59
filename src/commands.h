#pragma once

#include "status_text.h"
#include "wire_protocol.h"

#include <cstddef>
#include <string_view>

struct daemon_state;
struct peer_identity;

// Executing one request: a step over the daemon's state that fills in the reply and knows no
// socket. TAG, UNTAG and MODE are checked against the access policy for the peer that sent
// them, then always try the kernel first; when the write fails the action is queued for replay
// and the client told "OK queued (split-brain)". A refused one is logged, and nothing is
// written or queued.

// The longest reply: STATUS with a whole status text.
inline constexpr size_t REPLY_MAX =
    STATUS_REPLY_HEAD.size() + STATUS_TEXT_MAX + STATUS_REPLY_TAIL.size();

struct reply_text {
    char bytes[REPLY_MAX + 1]; // one more for the NUL of formatting and of the status read
    size_t len = 0;            // 0: nothing to send

    std::string_view view() const { return {bytes, len}; }
};

enum class after_request { next_line, close };

// Executes `request`, one request line's text (without its line end, not empty) sent by `peer`,
// and leaves its reply in `reply`. QUIT leaves none and asks for the connection to be closed.
after_request execute_request(daemon_state& state, const peer_identity& peer,
                              std::string_view request, reply_text& reply);
