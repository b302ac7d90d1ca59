#pragma once

#include "config.h"
#include "kernel.h"
#include "owned_fd.h"
#include "process.h"

#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>

struct daemon_state;

// Who may steer: what the daemon knows of the client at the other end of a connection, read
// from the connected socket and the connector's own process, and the rules that judge its TAG,
// UNTAG and MODE by it, with the refusal each rule answers.
//
// The connection reads the peer (identify_peer at accept; learn_peer_credentials and
// learn_peer_process at its first request that needs them) and hands the record to the request
// step, which asks named_pid_refusal and action_refusal before it writes or queues anything.
// Under the open policy nobody is judged and every action is allowed; under the owner policy an
// administrator (uid 0, or the admin group as the peer's group or one of its supplementary
// groups) may do anything, and anyone else may steer only its own processes. Whatever the
// policy, a pid named by number is believed only from a client in the daemon's pid namespace.
// A peer whose credentials or process cannot be read is no administrator, owns no process and
// lives in no namespace but its own.

// The peer as the requests of its connection are judged. Its uid and pid are also read under
// the open policy, once, at the connection's first TAG, UNTAG or MODE, for the log's line of
// who asked (uid -1 when they cannot be read).
struct peer_identity {
    bool judged_by_owner_policy = false; // false under the open policy: every action allowed
    uid_t uid = 0;                       // effective, as the socket recorded it at connect
    bool admin = false;                  // uid 0, or a member of the admin group
    pid_t pid = 0;                       // as the socket recorded it at connect; 0 until read
    // Learnt at the connection's first TAG or UNTAG, from the connector's own process and only
    // while a pidfd shows that process still alive after its /proc entry was read: whether it
    // lives in the daemon's pid namespace, where the pids it names mean what they mean to the
    // daemon (false until learnt, and for a peer whose process could not be confirmed), and its
    // real uid.
    bool in_daemon_namespace = false;
    std::optional<uid_t> real_uid = std::nullopt;
    // The daemon had no descriptor left to look at the peer's process: a TAG or UNTAG by number
    // is answered so, and the next one looks again.
    bool descriptors_ran_out = false;
    // Requests of this connection refused by the access policy or the pid namespace rule.
    unsigned refusals = 0;
};

// The refusals of one connection that are logged; the rest are counted, and logged as one line
// when the connection ends, so that a client cannot flood the log (each user's refusal lines
// are bounded over time as well: refusal_log.h). Every refused request still gets its reply.
inline constexpr unsigned REFUSALS_LOGGED_MAX = 10;

// The supplementary groups read of a peer. A peer in more groups than this is an administrator
// only through its own group id: the daemon keeps no heap buffer for a longer list.
inline constexpr size_t PEER_GROUPS_MAX = 1024;

// Who is at the other end of a connection, as the connection holds it from its accept to its
// end: what requests are judged by, the credentials the socket recorded of the connector at
// connect (SO_PEERCRED), and until the connector's process has been learnt, a pidfd of that
// process where one must be taken at accept. A plain record, moved with its connection; what
// it holds is closed with it.
struct connection_peer {
    peer_identity identity;
    std::optional<ucred> cred = std::nullopt;
    owned_fd pidfd;
    bool credentials_learnt = false; // learn_peer_credentials has run: it reads them once
    bool process_learnt = false;
};

// Whether a connected UNIX socket gives a pidfd of its peer (SO_PEERPIDFD, Linux 6.5): asked
// once at start-up of a socket pair of the daemon's own.
bool socket_gives_peer_pidfd();

// Whether this process's /proc shows pid namespaces (the NSpid field of its own status): the
// daemon tells clients in other namespaces apart only then.
bool pid_namespaces_visible();

// Reads who is at the other end of connected UNIX socket `fd`, as `config`'s policy needs it:
// under the open policy nothing is read and the peer is not judged; under the owner policy its
// uid, and whether it is an administrator. Where the socket gives no pidfd of its peer and the
// peer's process will be looked at, a pidfd of the process that has the pid the socket
// recorded is opened now, before that pid can have passed to another process.
connection_peer identify_peer(int fd, const daemon_config& config);

// The peer's pid, and its uid where the policy has not read it, as the socket recorded them at
// connect: for the log's line of who asked for an action; once a connection, however many
// of its requests ask. The credentials are read from the socket only where identify_peer did
// not read them.
void learn_peer_credentials(int fd, connection_peer& peer);

// Learns the peer's process, at the first request that names a process by pid. The process is
// the connector itself, held by a pidfd (the socket's, or the one opened at accept), never a
// number that another process may have taken since: its /proc status is read under the pid the
// socket recorded, and believed only when the pidfd shows the process still alive after that
// read and the status's effective uid and gid are the socket's. Then its NSpid tells whether it
// lives in the daemon's pid namespace (one entry), and its real uid is judged beside the
// socket's uid. When the daemon has no descriptor for the look, the peer is marked so and
// learnt again at its next TAG or UNTAG. With the namespace check off, every peer is local.
void learn_peer_process(int fd, const daemon_config& config, connection_peer& peer);

// The peer's effective uid as the socket recorded it at connect, read once; nothing when it
// cannot be read. For the loop's bounds on connections per user.
std::optional<uid_t> peer_uid(int fd, connection_peer& peer);

// Whether the peer is root or in the admin group (as the owner policy judged it at accept, or
// read now), for the connections kept for administrators.
bool peer_is_administrator(int fd, const daemon_config& config, connection_peer& peer);

// The owner rule, pure, as kill(2) judges who may signal whom: an administrator may do
// anything; anyone else may TAG or UNTAG a process whose real or saved uid is the peer's real
// or effective uid, and UNTAG a process that has ended (process_ended: its whole thread group;
// untagging it steers nothing), and may not change the mode. `target` is nothing when the
// process could not be looked up.
bool permitted(const peer_identity& peer, action_kind kind,
               const std::optional<status_fields>& target);

// Whether `peer` may have `action` done; reads the process's status only when the decision
// depends on it.
bool action_permitted(const peer_identity& peer, const kernel_action& action);

// The refusals, as the request step asks for them, request by request (`request` is the
// request line's text, for the refusal's log line, which refusal_log.h bounds). Nothing when
// the peer may go on; else the reply to send.
// - A TAG or UNTAG that names its process by number: PID_NAMESPACE_REPLY, logged, from a peer
//   outside the daemon's pid namespace; OUT_OF_DESCRIPTORS_REPLY, not logged, when the daemon
//   could not look at the peer's process for want of a descriptor.
// - An action the owner rule does not allow: PERMISSION_DENIED_REPLY, logged.
std::optional<std::string_view> named_pid_refusal(daemon_state& state, peer_identity& peer,
                                                  std::string_view request);
std::optional<std::string_view> action_refusal(daemon_state& state, peer_identity& peer,
                                               const kernel_action& action,
                                               std::string_view request);
