#include "ctl.h"

#include "deadline.h"

#include <sys/syscall.h>

request_outcome reply_outcome(quelvark_result result, std::string_view line,
                              const process_naming* naming,
                              std::optional<std::string_view> received, bool pong_is_done) {
    const std::string shown = printable(received.value_or(line));
    bool pong = result == QUELVARK_OK && line == reply_line(PONG_REPLY);
    if (result == QUELVARK_OK && (pong_is_done || !pong))
        return {fate::done, CTL_EXIT_OK, true, shown, {}};
    if (result == QUELVARK_QUEUED) return {fate::queued, CTL_EXIT_QUEUED, true, shown, {}};
    if (!quelvark_is_refusal(result)) return {fate::unknown, CTL_EXIT_NO_REPLY, true, shown, shown};
    std::optional<std::string> about = naming ? process_refusal(line, *naming) : std::nullopt;
    return {fate::not_taken, CTL_EXIT_REFUSED, true, shown, about.value_or(printable(line))};
}

std::optional<std::string> process_refusal(std::string_view line, const process_naming& naming) {
    const std::string process = "process " + std::to_string(naming.pid);
    if (line == reply_line(NO_SUCH_PROCESS_REPLY)) return process + " has ended";
    if (line != reply_line(PID_NAMESPACE_REPLY)) return std::nullopt;
    if (naming.by_pidfd)
        return "the daemon cannot see " + process + " (it runs in another pid namespace)";
    // By its number, which the daemon takes only from a client in its own pid namespace.
    return "the daemon cannot take " + process +
           " by its number from another pid namespace, and no pidfd of it could be opened: " +
           strerror(naming.pidfd_error);
}

process_pidfd::process_pidfd(int32_t pid) : fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
    naming = {.pid = pid, .by_pidfd = fd >= 0, .pidfd_error = fd >= 0 ? 0 : errno};
}

namespace {
std::string quoted(std::string_view request) {
    // A char, not "'": GCC 12 at -O3 reports a bogus -Wrestrict for "'" + string (GCC PR 105329).
    return '\'' + printable(request) + '\'';
}

void close_and_free(quelvark_conn* conn) {
    quelvark_close(conn);
    delete conn;
}
} // namespace

daemon_session::daemon_session(std::string path, int timeout_s)
    : conn(new quelvark_conn{}, close_and_free), path(std::move(path)), timeout_s(timeout_s) {
    restart_deadline();
}

void daemon_session::restart_deadline() {
    deadline_ms = monotonic_ms() + int64_t{timeout_s} * 1000;
}

quelvark_conn* daemon_session::for_call() const {
    // A call made after the deadline waits a millisecond: it fails as timed out, saying at which
    // step, as any other call that runs out of time.
    int64_t left = std::max<int64_t>(deadline_ms - monotonic_ms(), 1);
    quelvark_set_timeout(conn.get(), static_cast<int>(left));
    return conn.get();
}

std::optional<daemon_session> daemon_session::open(const command_line& line,
                                                   request_outcome& failure) {
    daemon_session session(line.sock_path, line.timeout_s);
    quelvark_conn* conn = session.conn.get();
    // The connect and the PONG within the timeout, as the deadline just started.
    quelvark_result result = quelvark_open(conn, line.sock_path.c_str(), line.timeout_s * 1000);
    if (result == QUELVARK_OK) return session;

    const std::string daemon = "the daemon at " + printable(line.sock_path);
    const int err = quelvark_errno(conn);
    const quelvark_step step = quelvark_failed_step(conn);
    std::string message;
    // Not served in time: the daemon answers the PING only once it has accepted the connection.
    if (result == QUELVARK_TIMED_OUT && step != QUELVARK_STEP_SEND)
        message = daemon + " is busy with other clients (no answer within " +
                  std::to_string(line.timeout_s) + " s); nothing was sent";
    // No socket at the path, or one that nothing listens on, is what a daemon that is not running
    // leaves. Other errors (a path too long, a refused permission) say enough.
    else if (step == QUELVARK_STEP_CONNECT)
        message = "cannot connect to " + printable(line.sock_path) + ": " + strerror(err) +
                  (err == ENOENT || err == ECONNREFUSED ? " (is quelvarkd running?)" : "");
    else if (step == QUELVARK_STEP_SEND)
        message = session.no_reply(PING_REQUEST, result).problem;
    else if (const char* answer = quelvark_reply(conn))
        message = daemon + " answered PING with " + quoted(answer) + "; nothing was sent";
    else
        message = daemon + " closed the connection before serving it; nothing was sent";
    failure = {fate::not_taken, CTL_EXIT_UNREACHABLE, false, {}, message};
    return std::nullopt;
}

request_outcome daemon_session::no_reply(std::string_view request, quelvark_result result) const {
    const std::string daemon = "the daemon at " + printable(path), what = quoted(request);
    const std::string within = " within " + std::to_string(timeout_s) + " s";
    const bool sending = quelvark_failed_step(conn.get()) == QUELVARK_STEP_SEND;
    std::string problem;
    if (result == QUELVARK_INVALID_ARGUMENT) // quelvarkctl checks what it sends: not reached
        problem = "cannot send " + what + ": " + quelvark_result_name(result);
    else if (sending && result == QUELVARK_TIMED_OUT)
        problem = daemon + " did not take " + what + within;
    else if (sending)
        problem = "lost the connection to " + printable(path) + " sending " + what + ": " +
                  strerror(quelvark_errno(conn.get()));
    else if (result == QUELVARK_TIMED_OUT)
        problem = "no reply from " + daemon + " to " + what + within +
                  "; it may or may not have taken effect";
    else if (result == QUELVARK_MALFORMED_REPLY) // longer than any reply
        problem = daemon + " sent more than any reply to " + what + " holds";
    else
        problem = daemon + " closed the connection without replying to " + what;
    int status = result == QUELVARK_INVALID_ARGUMENT ? CTL_EXIT_USAGE : CTL_EXIT_NO_REPLY;
    return {fate::unknown, status, false, {}, problem};
}

request_outcome daemon_session::outcome_of(std::string_view request, quelvark_result result,
                                           const process_naming* naming,
                                           std::optional<std::string_view> received,
                                           bool pong_is_done) const {
    const char* line = quelvark_reply(conn.get());
    return line ? reply_outcome(result, line, naming, received, pong_is_done)
                : no_reply(request, result);
}
