/*
 * Serves a UNIX stream socket from an outer poll loop: add_poll_fds() lists the descriptors, the
 * caller polls, and serve() accepts, reads and replies. Bytes go from recv into a connection's
 * line_reader, each line goes through run_line() to the module, and the reply waits in `out` until
 * flush() has sent it. Two flags end a connection: `closing` lets queued replies leave first,
 * `overflowed` drops them. Nothing here locks, so the calls must come from one thread.
 */
#include "control_server.h"

#include "unix_socket.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace simkernel {

namespace {
constexpr int BACKLOG = 8;
// The umask in force while the socket is bound, which makes it 0600: only its owner may
// connect. Set around bind rather than chmod after it, which would follow a symlink swapped
// in at the path meanwhile.
constexpr mode_t SOCKET_UMASK = 0177;

} // namespace

control_server::control_server(sim_module& module, bool log_requests)
    : module_(module), log_requests_(log_requests) {}

control_server::~control_server() {
    close();
}

bool control_server::open(const std::string& path) {
    sockaddr_un addr;
    if (unix_address(path, addr) != 0) {
        fprintf(stderr, "quelvark-simkernel: control socket path must be 1 to %zu bytes: %s\n",
                sizeof addr.sun_path - 1, path.c_str());
        return false;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("quelvark-simkernel: socket");
        return false;
    }
    struct stat st {};
    // lstat looks at a symlink itself, so a link to a socket counts as "not a socket" and is
    // refused rather than followed.
    if (lstat(path.c_str(), &st) == 0) {
        // A socket nobody listens on is a leftover; anything else at the path is not ours, nor is
        // a socket that cannot be told stale.
        socket_probe probe = S_ISSOCK(st.st_mode) ? probe_socket(addr) : socket_probe::live;
        if (!S_ISSOCK(st.st_mode) || probe != socket_probe::not_live) {
            const char* what = !S_ISSOCK(st.st_mode)         ? "not a socket"
                               : probe == socket_probe::live ? "in use by another process"
                                                             : "not known to be stale";
            fprintf(stderr, "quelvark-simkernel: %s is %s\n", path.c_str(), what);
            ::close(fd);
            return false;
        }
        // bind fails with EADDRINUSE while the name exists, even when nobody listens on it.
        unlink(path.c_str());
    }
    socket_failure failure;
    if (!bind_listening(fd, addr, SOCKET_UMASK, BACKLOG, failure)) {
        fprintf(stderr, "quelvark-simkernel: cannot listen on %s: %s\n", path.c_str(),
                strerror(failure.err));
        ::close(fd);
        return false;
    }
    // Recorded on success alone: close() unlinks path_ whenever listen_fd_ is set, so setting them
    // earlier could remove another process's socket.
    listen_fd_ = fd;
    path_ = path;
    return true;
}

void control_server::close() {
    for (auto& [fd, conn] : connections_)
        ::close(fd);
    connections_.clear();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        unlink(path_.c_str());
        listen_fd_ = -1;
    }
}

void control_server::add_poll_fds(std::vector<pollfd>& fds, clock::time_point now) const {
    if (listen_fd_ >= 0 && now >= accept_resumes_) fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& [fd, conn] : connections_) {
        // After end of file a socket stays readable, so asking for POLLIN while closing would make
        // poll return at once for as long as replies wait.
        short events = conn.closing ? 0 : POLLIN;
        if (!conn.out.empty()) events |= POLLOUT;
        fds.push_back({fd, events, 0});
    }
}

int control_server::ms_until_accepting(clock::time_point now) const {
    if (listen_fd_ < 0 || now >= accept_resumes_) return -1;
    // Rounded up so that poll does not wake just too early and spin: 0.4 ms left gives 1, not 0.
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(accept_resumes_ - now).count());
}

void control_server::serve(const std::vector<pollfd>& fds) {
    for (const pollfd& ready : fds) {
        if (ready.revents == 0) continue;
        if (ready.fd == listen_fd_) {
            accept_all();
            continue;
        }
        auto found = connections_.find(ready.fd);
        // Descriptors that belong to other parts of the loop match no connection and are passed
        // over.
        if (found == connections_.end()) continue;
        connection& conn = found->second;
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) read_from(ready.fd, conn);
        if (conn.overflowed || !flush(ready.fd, conn)) {
            ::close(ready.fd);
            connections_.erase(found);
        }
    }
}

void control_server::accept_all() {
    for (;;) {
        // Linux does not pass O_NONBLOCK from the listening socket to accepted ones; a blocking
        // connection would stall the loop in read_from().
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            connections_.emplace(fd, connection{});
            accept_failing_ = false;
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) {
            accept_failing_ = false; // EAGAIN: no connection left waiting
            return;
        }
        // The connection stays queued and the socket readable: watched now, it would spin.
        if (!accept_failing_)
            fprintf(stderr,
                    "quelvark-simkernel: control: cannot accept: %s; retrying every %d ms\n",
                    strerror(errno), static_cast<int>(ACCEPT_BACKOFF.count()));
        // Stays set until an accept succeeds or finds the queue empty, so a run of failed retries
        // prints one message.
        accept_failing_ = true;
        accept_resumes_ = clock::now() + ACCEPT_BACKOFF;
        return;
    }
}

void control_server::read_from(int fd, connection& conn) {
    if (conn.closing || conn.overflowed) return;
    char buf[4096];
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A recv error counts as end of input too. A peer that shut down only its sending side
        // still gets its replies, since closing waits for `out` to drain.
        if (got <= 0) {
            // The peer is done sending: answer a last line without LF, then close.
            while (std::optional<std::string> line = conn.reader.last_line())
                run_line(fd, conn, *line);
            conn.closing = true;
            return;
        }
        conn.reader.feed({buf, static_cast<size_t>(got)});
        // Lines after a QUIT are not run: "PING\nQUIT\nSTATE\n" answers PING and leaves STATE
        // unread in the reader.
        while (!conn.closing && !conn.overflowed) {
            std::optional<std::string> line = conn.reader.next_line();
            if (!line) break;
            run_line(fd, conn, *line);
        }
        if (conn.closing || conn.overflowed) return;
    }
}

void control_server::run_line(int fd, connection& conn, const std::string& line) {
    if (conn.closing || conn.overflowed) return;
    // Hand the peer what it takes now before judging what it has left unread.
    if (conn.out.size() > PENDING_REPLY_MAX) flush(fd, conn);
    // The limit is tested before the request runs, not after. With 1048576 bytes left the request
    // still runs and its reply is added whole; with 1048577 the connection is marked, and serve()
    // closes it without another flush.
    if (conn.out.size() > PENDING_REPLY_MAX) {
        if (log_requests_)
            fprintf(stderr,
                    "quelvark-simkernel: control: closing a client that left %zu bytes of "
                    "replies unread\n",
                    conn.out.size());
        conn.overflowed = true;
        return;
    }
    if (log_requests_ && changes_state(line))
        fprintf(stderr, "quelvark-simkernel: control: %s\n", line.c_str());
    control_reply reply = run_control_line(module_, line);
    conn.out += reply.text;
    if (reply.close) conn.closing = true;
}

bool control_server::flush(int fd, connection& conn) {
    while (!conn.out.empty()) {
        // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by
        // default ends the process.
        ssize_t sent = send(fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // The unsent rest stays at the front of `out`, and add_poll_fds() then asks for POLLOUT.
        // This returns true for a closing connection as well, so its last reply is not cut off.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (sent < 0) return false; // the peer has gone
        conn.out.erase(0, static_cast<size_t>(sent));
    }
    return !conn.closing;
}

} // namespace simkernel
