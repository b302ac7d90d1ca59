#pragma once

#include "kernel.h"
#include "status_text.h"
#include "wire_protocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

struct daemon_state;

// Executing one request: a step over the daemon's state that fills in the reply and knows no
// socket. TAG, UNTAG and MODE are checked against the access policy for the peer that sent
// them, then always try the kernel first; when the write fails the action is queued for replay
// and the client told "OK queued (split-brain)". A refused one is logged, and nothing is
// written or queued.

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

// The sender of a connection's requests, read once when it is accepted (control.h). Under the
// open policy nobody is asked: `checked` is false and every request is allowed.
struct peer_identity {
    bool checked = false;
    uid_t uid = 0;
    bool admin = false; // uid 0, or a member of the admin group
};

// The access decision, pure: an administrator may do anything; anyone else may TAG or UNTAG a
// process whose owner is their own uid (`target_owner`, nothing when the process could not be
// looked up) and may not change the mode.
bool permitted(const peer_identity& peer, action_kind kind, std::optional<uid_t> target_owner);

// The owner of process `pid`: its effective uid, as /proc/<pid> shows it (also while it is a
// zombie, not yet reaped), or nothing when there is no such process or it cannot be looked up.
std::optional<uid_t> process_owner(int32_t pid);

// Whether `peer` may have `action` done; looks up the owner of the process only when the
// decision depends on it.
bool action_permitted(const peer_identity& peer, const kernel_action& action);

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
