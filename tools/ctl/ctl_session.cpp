#include "ctl_session.h"

#include "ctl_args.h"
#include "ctl_reply.h"
#include "deadline.h"
#include "wire_protocol.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {
constexpr int CONNECT_RETRY_MS = 20;             // pause between tries while the backlog is full
constexpr size_t RECEIVED_MAX = size_t{1} << 16; // no reply is longer; a longer one is refused
constexpr const char* NO_DAEMON_HINT = " (is quelvarkd running?)";

std::string quoted(std::string_view request) {
    // A char, not "'": GCC 12 at -O3 reports a bogus -Wrestrict for "'" + string (GCC PR 105329).
    return '\'' + printable(request) + '\'';
}

ctl_failure failure_of(int exit_status, std::string message) {
    return {exit_status, std::move(message)};
}

// Sends what it can of `bytes` on `fd`, with `descriptor` attached (SCM_RIGHTS) unless it is -1.
// The descriptor travels with the first byte sent: a send that fails sends neither.
ssize_t send_some(int fd, std::string_view bytes, int descriptor) {
    if (descriptor < 0) return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof descriptor)] = {};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&msg);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof descriptor);
    memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// Connects the non-blocking socket `fd`; 0 or an errno value. EAGAIN means the backlog stayed
// full until the deadline.
int connect_until(int fd, const sockaddr_un& addr, int64_t deadline_ms) {
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
        int err = errno;
        if (err == EINTR) continue;
        if (err == EINPROGRESS) {
            if (!wait_ready(fd, POLLOUT, deadline_ms)) return EAGAIN;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
            return err;
        }
        if (err != EAGAIN) return err;
        if (monotonic_ms() + CONNECT_RETRY_MS > deadline_ms) return EAGAIN;
        usleep(CONNECT_RETRY_MS * 1000);
    }
}
} // namespace

daemon_session::daemon_session(int fd, std::string path, int timeout_s)
    : fd_(fd), path_(std::move(path)), timeout_s_(timeout_s) {}

daemon_session::daemon_session(daemon_session&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      timeout_s_(other.timeout_s_), received_(std::move(other.received_)) {}

daemon_session::~daemon_session() {
    if (fd_ >= 0) close(fd_);
}

std::optional<daemon_session> daemon_session::open(const std::string& path, int timeout_s,
                                                   ctl_failure& failure) {
    auto cannot_connect = [&](int err) {
        // No socket at the path, or one that nothing listens on: what a daemon that is not
        // running leaves. Other errors (a path too long, a refused permission) say enough.
        bool no_daemon = err == ENOENT || err == ECONNREFUSED;
        failure =
            failure_of(CTL_EXIT_UNREACHABLE, "cannot connect to " + printable(path) + ": " +
                                                 strerror(err) + (no_daemon ? NO_DAEMON_HINT : ""));
        return std::nullopt;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty()) return cannot_connect(ENOENT);
    if (path.size() >= sizeof addr.sun_path) return cannot_connect(ENAMETOOLONG);
    memcpy(addr.sun_path, path.data(), path.size());

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return cannot_connect(errno);
    daemon_session session(fd, path, timeout_s);
    int64_t deadline = monotonic_ms() + int64_t{timeout_s} * 1000;
    int err = connect_until(fd, addr, deadline);
    std::string busy = "the daemon at " + printable(path) + " is busy with other clients";
    std::string waited =
        " (no answer within " + std::to_string(timeout_s) + " s); nothing was sent";
    if (err == EAGAIN) {
        failure = failure_of(CTL_EXIT_UNREACHABLE, busy + waited);
        return std::nullopt;
    }
    if (err != 0) return cannot_connect(err);

    // Being served: the daemon answers the PING only once it has accepted this connection.
    if (!session.send_all(std::string(PING_REQUEST) + "\n", PING_REQUEST, failure)) {
        failure.exit_status = CTL_EXIT_UNREACHABLE;
        return std::nullopt;
    }
    while (session.received_.find('\n') == std::string::npos) {
        receive_result result = session.receive(deadline);
        if (result == receive_result::data) continue;
        failure = failure_of(CTL_EXIT_UNREACHABLE,
                             result == receive_result::timed_out
                                 ? busy + waited
                                 : "the daemon at " + printable(path) +
                                       " closed the connection before serving it; nothing was "
                                       "sent");
        return std::nullopt;
    }
    size_t end = session.received_.find('\n');
    std::string answer = session.received_.substr(0, end);
    session.received_.erase(0, end + 1);
    if (answer != "PONG") {
        failure = failure_of(CTL_EXIT_UNREACHABLE, "the daemon at " + printable(path) +
                                                       " answered PING with " + quoted(answer) +
                                                       "; nothing was sent");
        return std::nullopt;
    }
    return session;
}

// The daemon takes a descriptor as the request's only when it comes with the whole line in one
// message. A request line is short and goes out only once the reply to the one before has come
// back, so the socket's buffer holds it whole; were it ever cut, the rest would follow, and the
// daemon would close the descriptor and take the line's number alone.
bool daemon_session::send_all(std::string_view bytes, std::string_view request,
                              ctl_failure& failure, int descriptor) {
    int64_t deadline = monotonic_ms() + int64_t{timeout_s_} * 1000;
    while (!bytes.empty()) {
        ssize_t sent = send_some(fd_, bytes, descriptor);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            descriptor = -1;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd_, POLLOUT, deadline)) {
                failure = failure_of(CTL_EXIT_NO_REPLY, "the daemon at " + printable(path_) +
                                                            " did not take " + quoted(request) +
                                                            " within " +
                                                            std::to_string(timeout_s_) + " s");
                return false;
            }
        } else if (errno != EINTR) {
            failure = failure_of(CTL_EXIT_NO_REPLY, "lost the connection to " + printable(path_) +
                                                        " sending " + quoted(request) + ": " +
                                                        strerror(errno));
            return false;
        }
    }
    return true;
}

daemon_session::receive_result daemon_session::receive(int64_t deadline_ms) {
    for (;;) {
        char buf[4096];
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        if (got > 0) {
            if (received_.size() + static_cast<size_t>(got) > RECEIVED_MAX)
                return receive_result::too_long;
            received_.append(buf, static_cast<size_t>(got));
            return receive_result::data;
        }
        if (got == 0) return receive_result::closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return receive_result::closed; // reset
        if (!wait_ready(fd_, POLLIN, deadline_ms)) return receive_result::timed_out;
    }
}

std::string daemon_session::receive_problem(receive_result result, std::string_view request) const {
    std::string daemon = "the daemon at " + printable(path_);
    switch (result) {
    case receive_result::closed:
        return daemon + " closed the connection without replying to " + quoted(request);
    case receive_result::too_long:
        return daemon + " sent more than any reply to " + quoted(request) + " holds";
    default:
        return "no reply from " + daemon + " to " + quoted(request) + " within " +
               std::to_string(timeout_s_) + " s; it may or may not have taken effect";
    }
}

bool daemon_session::send_line(std::string_view request, ctl_failure& failure, int descriptor) {
    std::string line(request);
    line += '\n';
    return send_all(line, request, failure, descriptor);
}

std::optional<std::string> daemon_session::read_line(std::string_view request,
                                                     ctl_failure& failure) {
    int64_t deadline = monotonic_ms() + int64_t{timeout_s_} * 1000;
    size_t end;
    while ((end = received_.find('\n')) == std::string::npos) {
        receive_result result = receive(deadline);
        if (result != receive_result::data) {
            failure = failure_of(CTL_EXIT_NO_REPLY, receive_problem(result, request));
            return std::nullopt;
        }
    }
    std::string line = received_.substr(0, end);
    received_.erase(0, end + 1);
    return line;
}

std::optional<std::string> daemon_session::ask(std::string_view request, ctl_failure& failure,
                                               int descriptor) {
    if (!send_line(request, failure, descriptor)) return std::nullopt;
    return read_line(request, failure);
}

std::optional<std::string> daemon_session::ask_until_closed(std::string_view request,
                                                            ctl_failure& failure) {
    if (!send_line(request, failure)) return std::nullopt;
    shutdown(fd_, SHUT_WR);
    int64_t deadline = monotonic_ms() + int64_t{timeout_s_} * 1000;
    for (;;) {
        receive_result result = receive(deadline);
        if (result == receive_result::closed) break;
        if (result != receive_result::data) {
            failure = failure_of(CTL_EXIT_NO_REPLY, receive_problem(result, request));
            return std::nullopt;
        }
    }
    return std::exchange(received_, {});
}
