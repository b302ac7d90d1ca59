/*
 * Decides what a connected client may do, from the credentials its socket recorded and from the
 * process status of the client and its target. identify_peer runs first and reads just what the
 * configured policy needs; the learn functions fill in the rest of the same connection_peer on
 * demand and remember that they ran. The refusal functions then judge the filled identity, giving
 * nothing when the request may go on, or the reply to send.
 */
#include "peer_access.h"

#include "daemon_state.h"
#include "refusal_log.h"
#include "wire_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The peer's group, as the socket recorded it at connect, is `gid`; its supplementary groups
// are asked of the socket only when that is not already the answer.
bool in_admin_group(int fd, const daemon_config& config, gid_t gid) {
    if (!config.admin_group) return false;
    if (gid == config.admin_gid) return true;
    gid_t groups[PEER_GROUPS_MAX];
    socklen_t len = sizeof groups;
    // Fails when the peer has more groups than the array holds, and the peer then counts as no
    // member. On success `len` is the size in bytes: three groups give 12, so `end` is groups + 3.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    const gid_t* end = groups + len / sizeof(gid_t);
    const gid_t* begin = groups;
    return std::find(begin, end, config.admin_gid) != end;
}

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

// Tries the option on a socket pair made here, whose recorded peer is this process itself, so no
// client is needed. The pidfd obtained is closed at once; a failed socketpair also answers no.
bool socket_gives_peer_pidfd() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    owned_fd ends[] = {owned_fd(pair[0]), owned_fd(pair[1])};
    return owned_fd(socket_peer_pidfd(pair[0])).valid();
}

connection_peer identify_peer(int fd, const daemon_config& config) {
    connection_peer peer;
    // Where the socket can give the pidfd later, opening it is left to learn_peer_process;
    // otherwise it has to be opened now, while the pid most likely still belongs to the client.
    bool pidfd_at_accept = config.pid_namespace_check && !config.peer_pidfd_from_socket;
    if (config.policy == access_policy::owner || pidfd_at_accept) peer.cred = peer_credentials(fd);
    if (config.policy == access_policy::owner) {
        peer.identity.judged_by_owner_policy = true;
        // Unreadable credentials leave the uid -1, which no process can have, so the comparisons
        // in permitted match nothing.
        peer.identity.uid = peer.cred ? peer.cred->uid : static_cast<uid_t>(-1);
        peer.identity.admin =
            peer.cred && (peer.cred->uid == 0 || in_admin_group(fd, config, peer.cred->gid));
    }
    if (pidfd_at_accept && peer.cred) {
        peer.pidfd.reset(open_pidfd(peer.cred->pid));
        // Not asked again later: by then the pid may name another process.
        if (!peer.pidfd.valid()) {
            // errno is still that of open_pidfd: the peer held no earlier pidfd, so reset closed
            // nothing in between.
            peer.identity.descriptors_ran_out = descriptors_exhausted(errno);
            peer.process_learnt = true;
        }
    }
    return peer;
}

void learn_peer_credentials(int fd, connection_peer& peer) {
    if (peer.credentials_learnt) return;
    // Set before the read, so that credentials that cannot be read are not asked for again here.
    peer.credentials_learnt = true;
    if (!peer.cred) peer.cred = peer_credentials(fd);
    peer_identity& identity = peer.identity;
    if (!identity.judged_by_owner_policy)
        identity.uid = peer.cred ? peer.cred->uid : static_cast<uid_t>(-1);
    if (peer.cred) identity.pid = peer.cred->pid;
}

std::optional<uid_t> peer_uid(int fd, connection_peer& peer) {
    if (!peer.cred) peer.cred = peer_credentials(fd);
    if (!peer.cred) return std::nullopt;
    return peer.cred->uid;
}

// Under the owner policy the answer was fixed by identify_peer; otherwise it is worked out at each
// call. peer_uid fills peer.cred whenever it returns a uid, which is why the gid can be read from
// it.
bool peer_is_administrator(int fd, const daemon_config& config, connection_peer& peer) {
    if (peer.identity.judged_by_owner_policy) return peer.identity.admin;
    std::optional<uid_t> uid = peer_uid(fd, peer);
    return uid && (*uid == 0 || in_admin_group(fd, config, peer.cred->gid));
}

bool pid_namespaces_visible() {
    std::optional<status_fields> self = read_process_status(getpid());
    return self && self->namespace_levels > 0;
}

void learn_peer_process(int fd, const daemon_config& config, connection_peer& peer) {
    peer_identity& identity = peer.identity;
    // With the check off every client passes as one of the daemon's namespace, and neither its
    // status nor its real uid is looked up.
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
    if (!identity.judged_by_owner_policy)
        identity.uid = peer.cred->uid; // for the count of its refusals
    if (!peer.pidfd.valid()) peer.pidfd.reset(socket_peer_pidfd(fd));
    std::optional<status_fields> status;
    if (peer.pidfd.valid()) {
        // Cleared so that a read that fails without setting errno is not taken for a lack of
        // descriptors because of an older error. If no pidfd was had, errno stays that of the
        // socket query.
        errno = 0;
        status = read_process_status(peer.cred->pid);
    }
    identity.descriptors_ran_out = !status && descriptors_exhausted(errno);
    if (identity.descriptors_ran_out) return; // looked at again at the next TAG or UNTAG
    // The status is read by pid number, so the pidfd is checked after it: a client still running
    // then held that number throughout the read. One whose effective ids have changed since
    // connect is not confirmed either.
    bool confirmed = status && !pidfd_exited(peer.pidfd.get()) &&
                     status->effective_uid == peer.cred->uid &&
                     status->effective_gid == peer.cred->gid;
    // A single level means that the client has no pid namespace nested below; a client in a
    // container would show two or more, and the pids it names would be numbered differently.
    identity.in_daemon_namespace = confirmed && status->namespace_levels == 1;
    identity.real_uid = confirmed ? std::optional<uid_t>(status->real_uid) : std::nullopt;
    // The answers are kept in the identity, so an idle connection need not hold a second
    // descriptor.
    peer.pidfd.reset();
    peer.process_learnt = true;
}

// Under the owner policy a mode change is for administrators, and a target whose status is unknown
// is refused. An ended process may be untagged by anyone. Otherwise one of the client's uids must
// be the target's real or saved uid: a client with effective uid 998 and real uid 1000 may tag a
// process of user 1000.
bool permitted(const peer_identity& peer, action_kind kind,
               const std::optional<status_fields>& target) {
    if (!peer.judged_by_owner_policy || peer.admin) return true;
    if (kind == action_kind::mode || !target) return false;
    if (kind == action_kind::untag && process_ended(*target)) return true;
    for (uid_t mine : {peer.uid, peer.real_uid.value_or(peer.uid)})
        if (mine == target->real_uid || mine == target->saved_uid) return true;
    return false;
}

bool action_permitted(const peer_identity& peer, const kernel_action& action) {
    // These cases do not depend on the target, so its status is not read.
    if (!peer.judged_by_owner_policy || peer.admin || action.kind == action_kind::mode)
        return permitted(peer, action.kind, std::nullopt);
    return permitted(peer, action.kind, read_process_status(action.pid));
}

std::optional<std::string_view> named_pid_refusal(daemon_state& state, peer_identity& peer,
                                                  std::string_view request) {
    if (peer.in_daemon_namespace) return std::nullopt;
    // Tested before the namespace refusal: here the namespace was never established, so the client
    // is told of the shortage and no refusal is logged.
    if (peer.descriptors_ran_out) return OUT_OF_DESCRIPTORS_REPLY;
    log_refused_namespace(state, peer, request);
    return PID_NAMESPACE_REPLY;
}

std::optional<std::string_view> action_refusal(daemon_state& state, peer_identity& peer,
                                               const kernel_action& action,
                                               std::string_view request) {
    if (action_permitted(peer, action)) return std::nullopt;
    log_refused(state, peer, request);
    return PERMISSION_DENIED_REPLY;
}
