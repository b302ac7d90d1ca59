#include "connection.h"

#include "deadline.h"
#include "reply_reading.h"
#include "socket_path.h"
#include "unix_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace libquelvark {
namespace {
// The pause between tries while the daemon's listen backlog is full.
constexpr long CONNECT_RETRY_NS = 20'000'000;

static_assert(sizeof(quelvark_conn{}.buffer) == QUELVARK_REPLY_MAX + 1,
              "the buffer holds the longest reply and one byte more, to tell a longer one");

// Sends what it can of `bytes`, with `fd` attached (SCM_RIGHTS) unless it is negative. The
// descriptor travels with the first byte sent: a send that fails sends neither.
ssize_t send_some(int socket_fd, std::string_view bytes, int fd) {
    if (fd < 0) return send(socket_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return send_with_descriptor(socket_fd, bytes, fd, MSG_NOSIGNAL);
}

// Connects the non-blocking socket `fd`: 0 or an errno value, EAGAIN when the backlog stayed
// full until the deadline.
int connect_until(int fd, const sockaddr_un& addr, int64_t deadline_ms) {
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
        int err = errno;
        if (err == EINTR) continue;
        // The connection is still being made: writability marks its end, and SO_ERROR then gives
        // the result, 0 for success.
        if (err == EINPROGRESS) {
            if (!wait_ready(fd, POLLOUT, deadline_ms)) return EAGAIN;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
            return err;
        }
        if (err != EAGAIN) return err;
        // A full backlog gives poll nothing to wait for, so the connect is tried again after a
        // pause. It gives up when the pause would overrun the deadline: with 15 ms left, a 20 ms
        // pause is not begun.
        if (monotonic_ms() + CONNECT_RETRY_NS / 1'000'000 > deadline_ms) return EAGAIN;
        timespec pause{0, CONNECT_RETRY_NS};
        nanosleep(&pause, nullptr);
    }
}

// Forgets the last reply: its bytes leave the buffer, and what came after it moves to the front.
void drop_reply(quelvark_conn* conn) {
    if (conn->reply_length == 0) return;
    // The two ranges may overlap, hence memmove. With "OK\nPO" in the buffer, reply_length 3 and
    // received 5, "PO" moves to the front and received becomes 2.
    memmove(conn->buffer, conn->buffer + conn->reply_length, conn->received - conn->reply_length);
    conn->received -= conn->reply_length;
    conn->reply_length = 0;
}

enum class receive_outcome { data, end, failed, timed_out, full };

// Waits until `deadline_ms` for more bytes and appends them to the buffer.
receive_outcome receive_more(quelvark_conn* conn, int64_t deadline_ms) {
    for (;;) {
        size_t room = sizeof conn->buffer - conn->received;
        // Checked before recv, because a recv with no room returns 0 and would pass for the end of
        // the stream.
        if (room == 0) return receive_outcome::full;
        ssize_t got = recv(conn->fd, conn->buffer + conn->received, room, 0);
        if (got > 0) {
            conn->received += static_cast<size_t>(got);
            return receive_outcome::data;
        }
        if (got == 0) return receive_outcome::end;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            conn->error = errno;
            return receive_outcome::failed;
        }
        // Readiness only leads back to recv, which alone decides whether there are bytes, an end
        // or an error.
        if (!wait_ready(conn->fd, POLLIN, deadline_ms)) return receive_outcome::timed_out;
    }
}

quelvark_result receive_failure(quelvark_conn* conn, receive_outcome outcome) {
    switch (outcome) {
    case receive_outcome::timed_out:
        return fail(conn, QUELVARK_TIMED_OUT, QUELVARK_STEP_RECEIVE, ETIMEDOUT);
    case receive_outcome::full:
        return fail(conn, QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, EMSGSIZE);
    case receive_outcome::failed:
        return fail(conn, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_RECEIVE, conn->error);
    case receive_outcome::end:
    case receive_outcome::data:
        break;
    }
    // An orderly end of stream has no errno, so the error is 0, which tells it from a failed recv.
    return fail(conn, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_RECEIVE, 0);
}

// The daemon answers PING only once it serves the connection.
quelvark_result await_pong(quelvark_conn* conn, int64_t deadline_ms) {
    quelvark_result sent = send_line(conn, PING_REQUEST, -1, deadline_ms);
    if (sent != QUELVARK_OK) return sent;
    std::string_view line;
    quelvark_result got = receive_line(conn, deadline_ms, line);
    if (got != QUELVARK_OK) return got;
    if (line == PONG_LINE) return QUELVARK_OK;
    quelvark_result result = reply_line_result(line);
    if (is_refusal(result)) return result;
    return fail(conn, QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, 0);
}
} // namespace

request_line& request_line::operator<<(std::string_view piece) {
    // The caller must keep the pieces within the size of text; no NUL is added, so length alone
    // marks the end.
    memcpy(text + length, piece.data(), piece.size());
    length += piece.size();
    return *this;
}

request_line& request_line::operator<<(int64_t number) {
    char digits[24];
    size_t count = 0;
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit
    // int64_t.
    uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : number;
    // Digits are filled in from the end of the array. For -42 they come as '2', '4', '-', so count
    // is 3 and the last three bytes read "-42". The body runs once even for 0, which gives "0".
    do {
        digits[sizeof digits - ++count] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits[sizeof digits - ++count] = '-';
    return *this << std::string_view(digits + sizeof digits - count, count);
}

// Ends the life of the previous reply, so a pointer from quelvark_reply must not be used past this
// point. Bytes received after that reply are kept for the next read.
void start_call(quelvark_conn* conn) {
    conn->error = 0;
    conn->failed_step = QUELVARK_STEP_NONE;
    drop_reply(conn);
}

quelvark_result fail(quelvark_conn* conn, quelvark_result result, quelvark_step step, int error) {
    conn->error = error;
    conn->failed_step = step;
    return result;
}

// Each step that asks for a deadline gets the whole timeout: with timeout_ms 1000, ask may wait
// about 1000 ms to send and another 1000 ms for the reply.
int64_t step_deadline(const quelvark_conn* conn) {
    return monotonic_ms() + conn->timeout_ms;
}

quelvark_result send_line(quelvark_conn* conn, std::string_view line, int fd, int64_t deadline) {
    char bytes[REQUEST_LINE_MAX + 1];
    memcpy(bytes, line.data(), line.size());
    bytes[line.size()] = '\n';
    std::string_view left(bytes, line.size() + 1);
    while (!left.empty()) {
        ssize_t sent = send_some(conn->fd, left, fd);
        if (sent >= 0) {
            left.remove_prefix(static_cast<size_t>(sent));
            fd = -1;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(conn->fd, POLLOUT, deadline))
                return fail(conn, QUELVARK_TIMED_OUT, QUELVARK_STEP_SEND, ETIMEDOUT);
        } else if (errno != EINTR) {
            return fail(conn, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_SEND, errno);
        }
    }
    return QUELVARK_OK;
}

quelvark_result receive_line(quelvark_conn* conn, int64_t deadline, std::string_view& line) {
    drop_reply(conn);
    for (;;) {
        // The buffer is searched before the socket is read, since an earlier recv may have brought
        // this line too. For "OK\n" length is 2 and reply_length 3: the line feed, now a NUL,
        // counts, so even an empty line has a nonzero reply_length.
        if (void* lf = memchr(conn->buffer, '\n', conn->received)) {
            size_t length = static_cast<size_t>(static_cast<char*>(lf) - conn->buffer);
            conn->buffer[length] = '\0';
            conn->reply_length = length + 1;
            line = std::string_view(conn->buffer, length);
            return QUELVARK_OK;
        }
        receive_outcome outcome = receive_more(conn, deadline);
        if (outcome != receive_outcome::data) return receive_failure(conn, outcome);
    }
}

quelvark_result ask(quelvark_conn* conn, std::string_view line, int fd) {
    int64_t deadline = step_deadline(conn);
    quelvark_result sent = send_line(conn, line, fd, deadline);
    if (sent != QUELVARK_OK) return sent;
    std::string_view reply;
    quelvark_result got = receive_line(conn, deadline, reply);
    if (got != QUELVARK_OK) return got;
    quelvark_result result = reply_line_result(reply);
    if (result == QUELVARK_MALFORMED_REPLY) return fail(conn, result, QUELVARK_STEP_RECEIVE, 0);
    return result;
}

quelvark_result receive_whole_reply(quelvark_conn* conn, int64_t deadline,
                                    std::string_view& reply) {
    drop_reply(conn);
    shutdown(conn->fd, SHUT_WR);
    receive_outcome outcome;
    while ((outcome = receive_more(conn, deadline)) == receive_outcome::data) {
    }
    // A connection reset after the reply ends it as the end of stream does; the reply's shape
    // tells whether it came whole.
    bool ended = outcome == receive_outcome::end || outcome == receive_outcome::failed;
    if (!ended || conn->received == 0) return receive_failure(conn, outcome);
    reply = std::string_view(conn->buffer, conn->received);
    conn->reply_length = conn->received;
    conn->error = 0;
    return QUELVARK_OK;
}

void hold_first_line(quelvark_conn* conn) {
    // Overwrites the first line feed, so that quelvark_reply shows one line. Without a line feed
    // the NUL goes just past the reply, which fits because receive_whole_reply fails when the
    // buffer is full.
    void* lf = memchr(conn->buffer, '\n', conn->reply_length);
    conn->buffer[lf ? static_cast<size_t>(static_cast<char*>(lf) - conn->buffer)
                    : conn->reply_length] = '\0';
}

} // namespace libquelvark

using namespace libquelvark;

QUELVARK_EXPORT const char* quelvark_socket_path(const char* path) {
    return socket_path_from(path, getenv("QUELVARK_SOCK"));
}

QUELVARK_EXPORT quelvark_result quelvark_open(quelvark_conn* conn, const char* path,
                                              int timeout_ms) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    conn->fd = -1;
    conn->timeout_ms = timeout_ms;
    conn->error = 0;
    conn->failed_step = QUELVARK_STEP_NONE;
    conn->received = 0;
    conn->reply_length = 0;
    if (timeout_ms <= 0) return fail(conn, QUELVARK_INVALID_ARGUMENT, QUELVARK_STEP_NONE, EINVAL);

    std::string_view resolved = quelvark_socket_path(path);
    sockaddr_un addr;
    if (int err = unix_address(resolved, addr))
        return fail(conn, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_CONNECT, err);

    conn->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (conn->fd < 0) return fail(conn, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_CONNECT, errno);
    int64_t deadline = monotonic_ms() + timeout_ms;
    quelvark_result result = QUELVARK_OK;
    if (int err = connect_until(conn->fd, addr, deadline); err == EAGAIN)
        result = fail(conn, QUELVARK_TIMED_OUT, QUELVARK_STEP_CONNECT, ETIMEDOUT);
    else if (err != 0)
        result = fail(conn, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_CONNECT, err);
    else
        result = await_pong(conn, deadline);
    if (result != QUELVARK_OK) quelvark_close(conn);
    return result;
}

QUELVARK_EXPORT quelvark_result quelvark_set_timeout(quelvark_conn* conn, int timeout_ms) {
    if (!conn || timeout_ms <= 0) return QUELVARK_INVALID_ARGUMENT;
    conn->timeout_ms = timeout_ms;
    return QUELVARK_OK;
}

// May be called twice, as fd is -1 after the first. The error, failed step and buffer are left
// alone, so the reason for a failed open can still be read.
QUELVARK_EXPORT void quelvark_close(quelvark_conn* conn) {
    if (!conn || conn->fd < 0) return;
    close(conn->fd);
    conn->fd = -1;
}

namespace {
// A caller's request line, when it is one: at most REQUEST_LINE_MAX bytes, no line feed.
std::optional<std::string_view> caller_line(quelvark_conn* conn, const char* line) {
    start_call(conn);
    std::string_view text = line ? line : "";
    // A line feed inside would make two requests of one, and later replies would no longer match
    // their requests.
    if (!line || text.size() > REQUEST_LINE_MAX || text.find('\n') != std::string_view::npos) {
        fail(conn, QUELVARK_INVALID_ARGUMENT, QUELVARK_STEP_NONE, EINVAL);
        return std::nullopt;
    }
    return text;
}
} // namespace

QUELVARK_EXPORT quelvark_result quelvark_send_line(quelvark_conn* conn, const char* line, int fd) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    std::optional<std::string_view> text = caller_line(conn, line);
    return text ? send_line(conn, *text, fd, step_deadline(conn)) : QUELVARK_INVALID_ARGUMENT;
}

// Each call moves on to the next line, and takes it from the buffer without waiting if it has
// already arrived.
QUELVARK_EXPORT quelvark_result quelvark_read_line(quelvark_conn* conn) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    start_call(conn);
    std::string_view line;
    return receive_line(conn, step_deadline(conn), line);
}

QUELVARK_EXPORT quelvark_result quelvark_request(quelvark_conn* conn, const char* line, int fd) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    std::optional<std::string_view> text = caller_line(conn, line);
    return text ? ask(conn, *text, fd) : QUELVARK_INVALID_ARGUMENT;
}

namespace {
// A reply's text as it comes, line by line, into the caller's buffer, kept NUL-terminated.
struct reply_text {
    char* text;
    size_t capacity;
    size_t length = 0;
    bool cut = false;

    void append(std::string_view line) {
        for (char c : line)
            put(c);
        put('\n');
    }
    void put(char c) {
        if (length + 1 < capacity)
            text[length++] = c;
        else
            cut = true;
        text[length] = '\0';
    }
};

// Receives the rest of a STATUS reply sent with a PING after it: the reply ends where the PONG
// follows its END line, so an END line inside the status text does not end it early. After a
// first line but OK, only the PONG follows. More than the longest STATUS reply is no reply.
quelvark_result receive_status_lines(quelvark_conn* conn, int64_t deadline, std::string_view first,
                                     reply_text& out) {
    std::string_view line;
    if (first != OK_LINE) return receive_line(conn, deadline, line);
    size_t length = first.size() + 1;
    for (bool after_end = false;;) {
        quelvark_result got = receive_line(conn, deadline, line);
        if (got != QUELVARK_OK) return got;
        if (line == PONG_LINE && after_end) return QUELVARK_OK;
        out.append(line);
        length += line.size() + 1;
        if (length > QUELVARK_REPLY_MAX)
            return fail(conn, QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, EMSGSIZE);
        after_end = line == STATUS_END_LINE;
    }
}

// Receives the rest of a PENDING list after its head: up to its END line (each line of the list
// begins with a digit, so the first END ends it). More lines than the daemon keeps is no reply.
quelvark_result receive_pending_lines(quelvark_conn* conn, int64_t deadline, reply_text& out) {
    std::string_view line;
    for (size_t lines = 1;; ++lines) {
        if (lines == QUELVARK_PENDING_MAX + 2)
            return fail(conn, QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, EMSGSIZE);
        quelvark_result got = receive_line(conn, deadline, line);
        if (got != QUELVARK_OK) return got;
        out.append(line);
        if (line == PENDING_TAIL_LINE) return QUELVARK_OK;
    }
}
} // namespace

QUELVARK_EXPORT quelvark_result quelvark_request_text(quelvark_conn* conn, const char* line,
                                                      char* text, size_t capacity) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    std::optional<std::string_view> request = caller_line(conn, line);
    if (!request) return QUELVARK_INVALID_ARGUMENT;
    if (!text || capacity == 0)
        return fail(conn, QUELVARK_INVALID_ARGUMENT, QUELVARK_STEP_NONE, EINVAL);
    reply_text out{text, capacity};
    text[0] = '\0';
    // The request and its whole reply within one timeout.
    int64_t deadline = step_deadline(conn);
    // STATUS goes out with its PING in one message, so that a daemon that closes after its
    // reply finds both sent, and the PING is never cut off by it.
    const bool status = *request == STATUS_REQUEST;
    constexpr std::string_view STATUS_THEN_PING = "STATUS\nPING";
    static_assert(STATUS_THEN_PING.substr(0, 6) == STATUS_REQUEST &&
                  STATUS_THEN_PING.substr(7) == PING_REQUEST);
    quelvark_result got = send_line(conn, status ? STATUS_THEN_PING : *request, -1, deadline);
    if (got != QUELVARK_OK) return got;
    std::string_view first;
    if ((got = receive_line(conn, deadline, first)) != QUELVARK_OK) return got;
    out.append(first);
    if (status)
        got = receive_status_lines(conn, deadline, first, out);
    else if (*request == PENDING_REQUEST && first == PENDING_HEAD_LINE)
        got = receive_pending_lines(conn, deadline, out);
    if (got != QUELVARK_OK) return got;
    return out.cut ? QUELVARK_TRUNCATED : QUELVARK_OK;
}

QUELVARK_EXPORT const char* quelvark_reply(const quelvark_conn* conn) {
    // Tests reply_length and not the text, so an empty reply line gives "" and null means there is
    // no reply.
    return conn && conn->reply_length > 0 ? conn->buffer : nullptr;
}

QUELVARK_EXPORT int quelvark_errno(const quelvark_conn* conn) {
    return conn ? conn->error : EINVAL;
}

QUELVARK_EXPORT quelvark_step quelvark_failed_step(const quelvark_conn* conn) {
    return conn ? static_cast<quelvark_step>(conn->failed_step) : QUELVARK_STEP_NONE;
}
