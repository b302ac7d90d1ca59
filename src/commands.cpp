#include "commands.h"

#include "daemon_state.h"
#include "refusal_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {
std::optional<int32_t> take_number(std::string_view& s) {
    skip_space(s, ARG_SPACE);
    std::optional<int64_t> value = take_decimal(s);
    return value ? as_int32(*value) : std::nullopt;
}

std::optional<arg_word> take_arg_word(std::string_view& s) {
    skip_space(s, ARG_SPACE);
    std::optional<std::string_view> taken = take_word(s, ARG_SPACE);
    if (!taken) return std::nullopt;
    arg_word word{};
    memcpy(word.text, taken->data(), taken->size());
    return word;
}
} // namespace

std::optional<tag_args> parse_tag_args(std::string_view args) {
    std::optional<int32_t> pid = take_number(args);
    if (!pid) return std::nullopt;
    std::optional<arg_word> agent = take_arg_word(args);
    if (!agent) return std::nullopt;
    return tag_args{*pid, *agent};
}

std::optional<int32_t> parse_untag_args(std::string_view args) {
    return take_number(args);
}

std::optional<arg_word> parse_mode_args(std::string_view args) {
    return take_arg_word(args);
}

namespace {
void set_reply(reply_text& reply, std::string_view text) {
    memcpy(reply.bytes, text.data(), text.size());
    reply.len = text.size();
}

void format_reply(reply_text& reply, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void format_reply(reply_text& reply, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(reply.bytes, sizeof reply.bytes, fmt, args);
    va_end(args);
    reply.len = len > 0 ? std::min(static_cast<size_t>(len), REPLY_MAX) : 0;
}

// One TAG, UNTAG or MODE as it came: who sent it, its text (for its refusal's log line), and
// the descriptors sent with it.
struct request_from {
    peer_identity& peer;
    std::string_view text;
    line_descriptors& sent;
};

// The pid a TAG or UNTAG acts on: the process of the pidfd that came with it, else the number it
// names, from a client in the daemon's pid namespace. Nothing when it is refused, with the
// reply set.
std::optional<int32_t> target_pid(daemon_state& state, const request_from& request, int32_t named,
                                  reply_text& reply) {
    const line_descriptors& sent = request.sent;
    if (sent.count == 0) {
        std::optional<std::string_view> refusal =
            named_pid_refusal(state, request.peer, request.text);
        if (!refusal) return named;
        set_reply(reply, *refusal);
        return std::nullopt;
    }
    if (sent.count != 1) {
        set_reply(reply, BAD_DESCRIPTOR_REPLY);
        return std::nullopt;
    }
    std::optional<int32_t> pid = pidfd_pid(sent.fd);
    if (!pid)
        set_reply(reply,
                  descriptors_exhausted(errno) ? OUT_OF_DESCRIPTORS_REPLY : BAD_DESCRIPTOR_REPLY);
    else if (*pid < 0)
        set_reply(reply, NO_SUCH_PROCESS_REPLY);
    else if (*pid == 0)
        set_reply(reply, PID_NAMESPACE_REPLY);
    else
        return pid;
    return std::nullopt;
}

// Who asked for an action, for its log line.
requester asked_by(const peer_identity& peer) {
    return {static_cast<unsigned>(peer.uid), peer.pid};
}

// Who the pending queue takes an action from, for what it may drop when it is full.
queued_by queued_by_peer(const peer_identity& peer) {
    if (!peer.judged_by_owner_policy) return queued_by::anyone;
    return peer.admin ? queued_by::administrator : queued_by::user;
}

// The pidfd of the request's process, handed to the pending queue when the action is queued.
int take_pidfd(line_descriptors& sent) {
    int fd = sent.fd;
    sent.fd = -1;
    return fd;
}

// Writes the action a command asks for and returns what it wrote, or nothing when it was not
// written: the client's reply is then set, and the action queued if the kernel could not be
// reached. An action the peer may not have done is neither written nor queued.
std::optional<action_write> write_or_queue(daemon_state& state, const request_from& request,
                                           const kernel_action& action, reply_text& reply) {
    if (std::optional<std::string_view> refusal =
            action_refusal(state, request.peer, action, request.text)) {
        set_reply(reply, *refusal);
        return std::nullopt;
    }
    action_write result = write_action(state.kernel, state.log, action);
    switch (result.outcome) {
    case write_outcome::written:
        return result;
    case write_outcome::unknown_agent:
        format_reply(reply, UNKNOWN_AGENT_REPLY, action.word.text);
        break;
    case write_outcome::refused:
        set_reply(reply, KERNEL_REFUSED_REPLY);
        break;
    case write_outcome::failed:
        if (queue_action(state.pending, state.log, action, take_pidfd(request.sent),
                         queued_by_peer(request.peer)))
            set_reply(reply, QUEUED_REPLY);
        else
            set_reply(reply, QUEUE_FULL_REPLY);
        break;
    }
    return std::nullopt;
}

void handle_tag(daemon_state& state, const request_from& request, std::string_view args,
                reply_text& reply) {
    std::optional<tag_args> parsed = parse_tag_args(args);
    if (!parsed || parsed->pid <= 0) return set_reply(reply, TAG_USAGE_REPLY);
    std::optional<int32_t> pid = target_pid(state, request, parsed->pid, reply);
    if (!pid) return;
    kernel_action action{.kind = action_kind::tag, .pid = *pid, .word = parsed->agent};
    std::optional<action_write> written = write_or_queue(state, request, action, reply);
    if (!written) return;
    log_done(state.log, asked_by(request.peer), log_event::TAGGED, action.pid, written->agent_id,
             escape_for_log(action.word.text).text);
    drop_superseded_pid(state.pending, state.log, action.pid);
    set_reply(reply, OK_REPLY);
}

void handle_untag(daemon_state& state, const request_from& request, std::string_view args,
                  reply_text& reply) {
    std::optional<int32_t> named = parse_untag_args(args);
    if (!named || *named <= 0) return set_reply(reply, UNTAG_USAGE_REPLY);
    std::optional<int32_t> pid = target_pid(state, request, *named, reply);
    if (!pid) return;
    kernel_action action{.kind = action_kind::untag, .pid = *pid};
    if (!write_or_queue(state, request, action, reply)) return;
    log_done(state.log, asked_by(request.peer), log_event::UNTAGGED, action.pid);
    drop_superseded_pid(state.pending, state.log, action.pid);
    set_reply(reply, OK_REPLY);
}

void handle_mode(daemon_state& state, const request_from& request, std::string_view args,
                 reply_text& reply) {
    std::optional<arg_word> mode = parse_mode_args(args);
    if (!mode) return set_reply(reply, MODE_USAGE_REPLY);
    if (!is_mode_name(mode->text)) return format_reply(reply, UNKNOWN_MODE_REPLY, mode->text);
    kernel_action action{.kind = action_kind::mode, .word = *mode};
    if (!write_or_queue(state, request, action, reply)) return;
    log_done(state.log, asked_by(request.peer), log_event::MODE_SET, action.word.text);
    drop_superseded_mode(state.pending, state.log);
    set_reply(reply, OK_REPLY);
}

// The kernel's status text is read straight into the reply, between its head and its tail; the
// text ends at its first NUL.
void handle_status(daemon_state& state, reply_text& reply) {
    char* text = reply.bytes + STATUS_REPLY_HEAD.size();
    if (proc_read(state.kernel, state.log, STATUS_FILE, text, STATUS_TEXT_MAX + 1) < 0)
        return format_reply(reply, STATUS_UNREACHABLE_REPLY, state.pending.q_count);
    size_t text_len = strlen(text);
    memcpy(reply.bytes, STATUS_REPLY_HEAD.data(), STATUS_REPLY_HEAD.size());
    memcpy(text + text_len, STATUS_REPLY_TAIL.data(), STATUS_REPLY_TAIL.size());
    reply.len = STATUS_REPLY_HEAD.size() + text_len + STATUS_REPLY_TAIL.size();
}
} // namespace

void pending_reply(const pending_queue& pending, time_t now, reply_text& reply) {
    static_assert(sizeof reply.bytes > PENDING_REPLY_MAX, "a full queue's listing fits");
    memcpy(reply.bytes, PENDING_REPLY_HEAD.data(), PENDING_REPLY_HEAD.size());
    size_t len = PENDING_REPLY_HEAD.size();
    for (size_t index = 0; index < pending.q_count; ++index) {
        const pending_action& queued = pending_at(pending, index);
        long long age = now > queued.queued_at ? static_cast<long long>(now - queued.queued_at) : 0;
        int written = snprintf(reply.bytes + len, sizeof reply.bytes - len, "%lld %s\n", age,
                               describe_action(queued.action).text);
        len += static_cast<size_t>(written);
    }
    memcpy(reply.bytes + len, PENDING_REPLY_TAIL.data(), PENDING_REPLY_TAIL.size());
    reply.len = len + PENDING_REPLY_TAIL.size();
}

after_request execute_request(daemon_state& state, peer_identity& peer, std::string_view request,
                              line_descriptors& sent, reply_text& reply) {
    reply.len = 0;
    request_from from{peer, request, sent};
    if (request.starts_with(TAG_PREFIX))
        handle_tag(state, from, request.substr(TAG_PREFIX.size()), reply);
    else if (request.starts_with(UNTAG_PREFIX))
        handle_untag(state, from, request.substr(UNTAG_PREFIX.size()), reply);
    else if (request.starts_with(MODE_PREFIX))
        handle_mode(state, from, request.substr(MODE_PREFIX.size()), reply);
    else if (request == STATUS_REQUEST)
        handle_status(state, reply);
    else if (request == PING_REQUEST)
        set_reply(reply, PONG_REPLY);
    else if (request == QUIT_REQUEST)
        return after_request::close;
    else if (request == PENDING_REQUEST)
        pending_reply(state.pending, time(nullptr), reply);
    else
        set_reply(reply, UNKNOWN_COMMAND_REPLY);
    return after_request::next_line;
}
