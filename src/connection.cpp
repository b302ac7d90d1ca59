#include "connection.h"

#include "daemon_state.h"
#include "line_framing.h"
#include "log.h"
#include "refusal_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {
// Takes the descriptors of a message read, closing those of an earlier read still held: a line
// that spans two reads carries none.
void take_descriptors(msghdr& msg, carried_descriptors& carried, size_t at, size_t got) {
    if (!(msg.msg_flags & MSG_CTRUNC) && !CMSG_FIRSTHDR(&msg)) return;
    carried.release();
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd = -1;
            memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            owned_fd taken(fd);
            if (carried.count < CARRIED_MAX) carried.fds[carried.count++] = std::move(taken);
        }
    }
    carried.more = (msg.msg_flags & MSG_CTRUNC) != 0;
    carried.begin = at;
    carried.end = at + got;
}

// The bytes served are dropped from the front of the buffer, so that a line always finds room.
void compact(connection& c) {
    if (c.begin == 0) return;
    memmove(c.input, c.input + c.begin, c.end - c.begin);
    c.end -= c.begin;
    if (c.carried.held()) {
        c.carried.begin -= c.begin;
        c.carried.end -= c.begin;
    }
    c.begin = 0;
}

size_t next_line(const connection& c) {
    return next_line_length({c.input + c.begin, c.end - c.begin}, c.at_end_of_stream);
}

// A part of a line held starts the line's bound, which nothing renews until the line is whole.
void settle_line_deadline(connection& c, int64_t now_ms) {
    if (c.begin == c.end || next_line(c) > 0)
        c.line_deadline_ms = 0;
    else if (c.line_deadline_ms == 0)
        c.line_deadline_ms = now_ms + STALL_BOUND_MS;
}
} // namespace

void open_connection(connection& c, owned_fd socket, connection_peer peer) {
    c.socket = std::move(socket);
    c.begin = c.end = 0;
    c.at_end_of_stream = false;
    c.line_deadline_ms = 0;
    c.carried.release();
    c.peer = std::move(peer);
    c.reply.len = 0;
    c.reply_sent = 0;
    c.reply_deadline_ms = 0;
}

read_result read_input(connection& c, bool wait, int64_t now_ms) {
    compact(c);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * CARRIED_MAX)];
    iovec bytes{c.input + c.end, sizeof c.input - c.end};
    msghdr msg{};
    msg.msg_iov = &bytes;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(c.socket.get(), &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (n > 0) {
        take_descriptors(msg, c.carried, c.end, static_cast<size_t>(n));
        c.end += static_cast<size_t>(n);
        settle_line_deadline(c, now_ms);
        return read_result::data;
    }
    if (n == 0) {
        c.at_end_of_stream = true;
        c.line_deadline_ms = 0;
        return read_result::end_of_stream;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return read_result::nothing;
    return read_result::failed;
}

bool line_ready(const connection& c) {
    return !c.reply_waiting() && next_line(c) > 0;
}

bool wants_input(const connection& c) {
    return !c.reply_waiting() && !c.at_end_of_stream && next_line(c) == 0;
}

step_result send_waiting_reply(connection& c, int64_t now_ms) {
    while (c.reply_waiting()) {
        ssize_t sent = send(c.socket.get(), c.reply.bytes + c.reply_sent,
                            c.reply.len - c.reply_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            c.reply_sent += static_cast<size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (c.reply_deadline_ms == 0) c.reply_deadline_ms = now_ms + STALL_BOUND_MS;
            return step_result::go_on;
        } else if (errno == EPIPE || errno == ECONNRESET) {
            return step_result::close;
        } else if (errno != EINTR) {
            c.reply_sent = c.reply.len; // any other failure loses the reply only
        }
    }
    c.reply_deadline_ms = 0;
    return step_result::go_on;
}

step_result serve_line(daemon_state& state, connection& c, int64_t now_ms) {
    size_t line_length = next_line(c);
    size_t line_begin = c.begin;
    c.begin += line_length;
    carried_descriptors& carried = c.carried;
    line_descriptors sent;
    bool carries = carried.held() && carried.begin == line_begin && carried.end == c.begin;
    if (carries) sent = {carried.fds[0].get(), carried.count + (carried.more ? 1 : 0)};
    std::string_view text = request_text({c.input + line_begin, line_length});
    after_request after = after_request::next_line;
    c.reply.len = 0;
    c.reply_sent = 0;
    if (!text.empty()) {
        int fd = c.socket.get();
        bool names_a_process = text.starts_with(TAG_PREFIX) || text.starts_with(UNTAG_PREFIX);
        if (names_a_process || text.starts_with(MODE_PREFIX)) learn_peer_credentials(fd, c.peer);
        if (names_a_process) learn_peer_process(fd, state.config, c.peer);
        after = execute_request(state, c.peer.identity, text, sent, c.reply);
    }
    if (carries && sent.fd < 0)
        carried.fds[0].release(); // the pending queue's now (kept, or closed if refused)
    if (carried.held() && c.begin > carried.begin) carried.release();
    settle_line_deadline(c, now_ms);
    if (after == after_request::close) return step_result::close;
    return send_waiting_reply(c, now_ms);
}

bool finished(const connection& c) {
    return c.at_end_of_stream && c.begin == c.end && !c.reply_waiting();
}

int64_t next_deadline(const connection& c) {
    if (c.line_deadline_ms == 0) return c.reply_deadline_ms;
    if (c.reply_deadline_ms == 0) return c.line_deadline_ms;
    return std::min(c.line_deadline_ms, c.reply_deadline_ms);
}

bool stalled(const connection& c, int64_t now_ms) {
    int64_t due = next_deadline(c);
    return due != 0 && now_ms >= due;
}

void close_connection(daemon_state& state, connection& c, bool was_stalled) {
    c.carried.release();
    log_connection_refusals(state, c.peer.identity);
    if (was_stalled) log_line(state.log, log_priority::warning, log_event::STALLED);
    c.peer = {};
    c.socket.reset();
}
