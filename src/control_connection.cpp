#include "control.h"

#include "daemon_state.h"
#include "deadline.h"
#include "line_framing.h"
#include "refusal_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
// The supplementary groups read of a peer. A peer in more groups than this is an administrator
// only through its own group id: the daemon keeps no heap buffer for a longer list.
constexpr size_t PEER_GROUPS_MAX = 1024;

// The peer's group, as the socket recorded it at connect, is `gid`; its supplementary groups
// are asked of the socket only when that is not already the answer.
bool in_admin_group(int fd, const daemon_config& config, gid_t gid) {
    if (!config.admin_group) return false;
    if (gid == config.admin_gid) return true;
    gid_t groups[PEER_GROUPS_MAX];
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    const gid_t* end = groups + len / sizeof(gid_t);
    const gid_t* begin = groups;
    return std::find(begin, end, config.admin_gid) != end;
}

// Read buffer of a connection: requests that arrive together are served from it in order.
constexpr size_t CONNECTION_BUFFER = 4096;
static_assert(CONNECTION_BUFFER > REQUEST_LINE_MAX);

struct deadline {
    int64_t at_ms = 0;

    bool started() const { return at_ms != 0; }
    void start() { at_ms = monotonic_ms() + STALL_BOUND_MS; }

    // Waits until `fd` is ready for `events`; false once the bound has passed. Starts the
    // deadline if it has not started.
    bool wait(int fd, short events) {
        if (!started()) start();
        return wait_ready(fd, events, at_ms);
    }
};

// The most descriptors taken with one read: one travels with a request line, and room for a
// second shows that more came. The kernel closes whatever does not fit.
constexpr size_t CARRIED_MAX = 2;

// Descriptors that came with one read, and the bytes of the connection's buffer that came with
// them. They travel with a line only when that line is exactly those bytes; otherwise they are
// closed once a line reaches into those bytes.
struct carried_descriptors {
    int fds[CARRIED_MAX] = {-1, -1};
    size_t count = 0;
    bool more = false; // more came than fit
    size_t begin = 0, end = 0;

    bool held() const { return count > 0 || more; }
    void release() {
        for (size_t i = 0; i < count; ++i)
            if (fds[i] >= 0) close(fds[i]);
        *this = {};
    }
};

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
            if (carried.count < CARRIED_MAX)
                carried.fds[carried.count++] = fd;
            else
                close(fd);
        }
    }
    carried.more = (msg.msg_flags & MSG_CTRUNC) != 0;
    carried.begin = at;
    carried.end = at + got;
}

enum class read_result { data, end_of_stream, failed, stalled };

// The first read for a line blocks, and the socket's receive timeout, which is the whole bound,
// ends it: a line that arrives whole, whether it is waited for or already there, costs that one
// read. A line that comes in pieces (or a wait that a signal cut short) is read on without
// blocking and waited for in poll, within what is left of the bound since that first read.
// Descriptors sent with the bytes are taken into `carried`, close-on-exec.
read_result read_more(int fd, char* buf, size_t at, size_t room, deadline& line_deadline,
                      carried_descriptors& carried, size_t& got) {
    int flags = MSG_CMSG_CLOEXEC | (line_deadline.started() ? MSG_DONTWAIT : 0);
    if (!line_deadline.started()) line_deadline.start();
    for (;;) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * CARRIED_MAX)];
        iovec bytes{buf + at, room};
        msghdr msg{};
        msg.msg_iov = &bytes;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, flags);
        if (n > 0) {
            got = static_cast<size_t>(n);
            take_descriptors(msg, carried, at, got);
            return read_result::data;
        }
        if (n == 0) return read_result::end_of_stream;
        bool interrupted = errno == EINTR;
        if (!interrupted && errno != EAGAIN && errno != EWOULDBLOCK) return read_result::failed;
        flags = MSG_CMSG_CLOEXEC | MSG_DONTWAIT;
        if (!interrupted && !line_deadline.wait(fd, POLLIN)) return read_result::stalled;
    }
}

enum class reply_result { sent, lost, stalled, client_gone };

// Sends one reply whole: stalled when the client did not take it within the bound, client_gone
// when its end is closed (EPIPE, ECONNRESET). Any other failure loses the reply only.
reply_result send_reply(int fd, std::string_view text) {
    deadline reply_deadline;
    while (!text.empty()) {
        ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            text.remove_prefix(static_cast<size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!reply_deadline.wait(fd, POLLOUT)) return reply_result::stalled;
        } else if (errno == EPIPE || errno == ECONNRESET) {
            return reply_result::client_gone;
        } else if (errno != EINTR) {
            return reply_result::lost;
        }
    }
    return reply_result::sent;
}
} // namespace

namespace {
// Older C library headers lack it; the number is the same on every architecture.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// The credentials the socket recorded at connect; nothing when they cannot be read.
std::optional<ucred> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred;
}

// A pidfd of the process that connected to socket `fd`, as the socket recorded it at connect,
// or -1 with errno set (the kernel refuses one for a process that has been reaped).
int socket_peer_pidfd(int fd) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) return -1;
    return pidfd;
}
} // namespace

bool socket_gives_peer_pidfd() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    owned_fd ends[] = {owned_fd(pair[0]), owned_fd(pair[1])};
    return owned_fd(socket_peer_pidfd(pair[0])).valid();
}

connection_peer identify_peer(int fd, const daemon_config& config) {
    connection_peer peer;
    bool pidfd_at_accept = config.pid_namespace_check && !config.peer_pidfd_from_socket;
    if (config.policy == access_policy::owner || pidfd_at_accept) peer.cred = peer_credentials(fd);
    if (config.policy == access_policy::owner) {
        peer.identity.checked = true;
        peer.identity.uid = peer.cred ? peer.cred->uid : static_cast<uid_t>(-1);
        peer.identity.admin =
            peer.cred && (peer.cred->uid == 0 || in_admin_group(fd, config, peer.cred->gid));
    }
    if (pidfd_at_accept && peer.cred) {
        peer.pidfd.reset(open_pidfd(peer.cred->pid));
        // Not asked again later: by then the pid may name another process.
        if (!peer.pidfd.valid()) {
            peer.identity.descriptors_ran_out = descriptors_exhausted(errno);
            peer.process_learnt = true;
        }
    }
    return peer;
}

namespace {
// The peer's pid, and its uid where the policy has not read it, as the socket recorded them at
// connect: for the log's line of who asked for an action. The credentials are read from the
// socket only where identify_peer did not read them.
void learn_peer_credentials(int fd, connection_peer& peer) {
    if (!peer.cred) peer.cred = peer_credentials(fd);
    peer_identity& identity = peer.identity;
    if (!identity.checked) identity.uid = peer.cred ? peer.cred->uid : static_cast<uid_t>(-1);
    if (peer.cred) identity.pid = peer.cred->pid;
}
} // namespace

bool pid_namespaces_visible() {
    std::optional<status_fields> self = read_process_status(getpid());
    return self && self->namespace_levels > 0;
}

void learn_peer_process(int fd, const daemon_config& config, connection_peer& peer) {
    peer_identity& identity = peer.identity;
    if (!config.pid_namespace_check) {
        identity.in_daemon_namespace = true;
        peer.process_learnt = true;
        return;
    }
    if (peer.process_learnt) return;
    if (!peer.cred) peer.cred = peer_credentials(fd);
    if (!peer.cred) {
        peer.process_learnt = true;
        return;
    }
    identity.pid = peer.cred->pid;
    if (!identity.checked) identity.uid = peer.cred->uid; // for the count of its refusals
    if (!peer.pidfd.valid()) peer.pidfd.reset(socket_peer_pidfd(fd));
    std::optional<status_fields> status;
    if (peer.pidfd.valid()) {
        errno = 0;
        status = read_process_status(peer.cred->pid);
    }
    identity.descriptors_ran_out = !status && descriptors_exhausted(errno);
    if (identity.descriptors_ran_out) return; // looked at again at the next TAG or UNTAG
    bool confirmed = status && !pidfd_exited(peer.pidfd.get()) &&
                     status->effective_uid == peer.cred->uid &&
                     status->effective_gid == peer.cred->gid;
    identity.in_daemon_namespace = confirmed && status->namespace_levels == 1;
    identity.real_uid = confirmed ? std::optional<uid_t>(status->real_uid) : std::nullopt;
    peer.pidfd.reset();
    peer.process_learnt = true;
}

void handle_client(daemon_state& state, int fd) {
    // Reads block, within the bound; a socket that takes no timeout is read without blocking.
    timeval line_bound{STALL_BOUND_MS / 1000, STALL_BOUND_MS % 1000 * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &line_bound, sizeof line_bound) != 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[CONNECTION_BUFFER];
    size_t begin = 0, end = 0;
    bool at_end_of_stream = false;
    deadline line_deadline;
    bool stalled = false;
    reply_text reply;
    connection_peer peer = identify_peer(fd, state.config);
    bool peer_credentials_learnt = false;
    carried_descriptors carried;

    while (!stalled) {
        std::string_view pending(buf + begin, end - begin);
        size_t line_length = next_line_length(pending, at_end_of_stream);
        if (line_length == 0) {
            if (at_end_of_stream) break;
            if (begin > 0) {
                memmove(buf, buf + begin, end - begin);
                end -= begin;
                if (carried.held()) {
                    carried.begin -= begin;
                    carried.end -= begin;
                }
                begin = 0;
            }
            size_t got = 0;
            read_result result =
                read_more(fd, buf, end, sizeof buf - end, line_deadline, carried, got);
            if (result == read_result::data)
                end += got;
            else if (result == read_result::end_of_stream)
                at_end_of_stream = true;
            else if (result == read_result::stalled)
                stalled = true;
            else
                break;
            continue;
        }
        size_t line_begin = begin;
        begin += line_length;
        line_deadline = {};
        line_descriptors sent;
        bool carries = carried.held() && carried.begin == line_begin && carried.end == begin;
        if (carries) sent = {carried.fds[0], carried.count + (carried.more ? 1 : 0)};
        std::string_view text = request_text(pending.substr(0, line_length));
        after_request after = after_request::next_line;
        if (!text.empty()) {
            bool names_a_process = text.starts_with(TAG_PREFIX) || text.starts_with(UNTAG_PREFIX);
            if ((names_a_process || text.starts_with(MODE_PREFIX)) && !peer_credentials_learnt) {
                learn_peer_credentials(fd, peer);
                peer_credentials_learnt = true;
            }
            if (names_a_process) learn_peer_process(fd, state.config, peer);
            after = execute_request(state, peer.identity, text, sent, reply);
        }
        if (carries && sent.fd < 0) carried.fds[0] = -1; // the pending queue's now
        if (carried.held() && begin > carried.begin) carried.release();
        if (after == after_request::close) break;
        if (text.empty()) continue;
        // The lines of a client that has gone are not served: nobody waits for their replies.
        reply_result sent_reply = send_reply(fd, reply.view());
        if (sent_reply == reply_result::client_gone) break;
        stalled = sent_reply == reply_result::stalled;
    }
    carried.release();
    log_connection_refusals(state, peer.identity);
    if (stalled) log_line(state.log, log_priority::warning, log_event::STALLED);
    close(fd);
}
