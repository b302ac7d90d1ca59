#pragma once

#include <array>

// Every line the daemon logs, by name: its format, printf style, without the time stamp and
// the "quelvarkd: " that every line begins with, nor the line end. The code logs by these
// names, and the tests and the soak read the log through them, so a line is worded here once.
// The failed system calls and start-up refusals at the end are printed whole, without a time
// stamp.
namespace log_event {
// Start-up and shutdown.
inline constexpr char STARTING[] = "starting, proc=%s sock=%s";
inline constexpr char POLICY_OWNER[] = "policy owner, admin group %s";
inline constexpr char NO_AGENTS[] = "warning: no agents resolved (kernel may be unreachable)";
inline constexpr char LISTENING[] = "listening on %s";
inline constexpr char NAMESPACE_CHECK_OFF[] =
    "warning: /proc cannot be read: clients in other pid namespaces are not told apart";
// Before Linux 6.5 (no SO_PEERPIDFD).
inline constexpr char PEER_PIDFD_AT_ACCEPT[] =
    "sockets give no pidfd of their peer: each client's is opened at accept";
inline constexpr char SHUTTING_DOWN[] = "shutting down (%zu actions still queued)";
// With a state directory (queue_state.h), whose file keeps them.
inline constexpr char SHUTTING_DOWN_KEPT[] =
    "shutting down (%zu actions still queued, kept for the next start)";

// The queue kept in the state directory.
inline constexpr char QUEUE_STATE_OFF[] =
    "warning: cannot keep the queue in %s: %s — pending actions will not outlive a restart";
inline constexpr char QUEUE_STATE_SET_ASIDE[] =
    "warning: queue state file set aside (%s): none of its actions is replayed";
inline constexpr char QUEUE_RESTORED[] = "restored %zu of %zu queued actions";
inline constexpr char QUEUE_STATE_UNWRITABLE[] =
    "warning: cannot rewrite the queue state file: %s — pending actions may not outlive a restart";
// $NOTIFY_SOCKET set to a form the daemon cannot send to (notify.h).
inline constexpr char NOTIFY_SOCKET_UNUSABLE[] =
    "warning: NOTIFY_SOCKET=%s is no socket path or abstract name: the service manager is not told";

// The kernel: split-brain entered by a write or by the status read, and left by either.
inline constexpr char UNREACHABLE_WRITING[] =
    "kernel unreachable writing %s: %s — entering split-brain";
inline constexpr char WRITE_FAILED[] = "kernel write failed %s: %s — split-brain";
inline constexpr char STATUS_UNREADABLE[] = "cannot read status — split-brain";
inline constexpr char REACHABLE_WRITING[] = "kernel reachable again — exiting split-brain";
inline constexpr char REACHABLE_READING_STATUS[] = "kernel reachable — exiting split-brain";
inline constexpr char DIRECTORY_UNTRUSTED[] =
    "kernel directory %s is not root's, or others may write it — split-brain";
// The events by which the daemon enters split-brain (a write or the status read failed), and
// those by which it leaves it (one succeeded).
inline constexpr std::array<const char*, 4> ENTERING_SPLIT_BRAIN = {
    UNREACHABLE_WRITING, WRITE_FAILED, STATUS_UNREADABLE, DIRECTORY_UNTRUSTED};
inline constexpr std::array<const char*, 2> LEAVING_SPLIT_BRAIN = {REACHABLE_READING_STATUS,
                                                                   REACHABLE_WRITING};
inline constexpr char KERNEL_REFUSED[] = "kernel refused %s: %s";
inline constexpr char AGENTS_RESOLVED[] = "resolved %zu agents";

// Requests done.
inline constexpr char TAGGED[] = "tagged pid %d -> agent %d (%s)";
inline constexpr char UNTAGGED[] = "untagged pid %d";
inline constexpr char MODE_SET[] = "mode -> %s";
// The line after each of the three above: who asked, as the socket recorded it at connect.
inline constexpr char ASKED_BY[] = "asked by uid %u (pid %d)";
inline constexpr char REFUSED[] = "refused %s from uid %u";
inline constexpr char NAMESPACE_REFUSED[] = "refused %s: client in another pid namespace";
// Refusals that were counted instead of logged: those of a connection past the ones it logs,
// at its end, and those of a user past its share of lines over time (refusal_log.h).
inline constexpr char REFUSALS_NOT_LOGGED[] = "refused %d more requests from uid %u";
inline constexpr char REFUSALS_OF_OTHERS_NOT_LOGGED[] = "refused %d more requests from other uids";
inline constexpr char STALLED[] = "closing stalled connection";
// A connection beyond the bounds on connections, answered "ERR busy" and closed; its lines are
// bounded per uid as refusals are.
inline constexpr char BUSY[] = "busy: refused a connection from uid %u (%zu open)";

// The pending queue; %s is the action's text ("TAG 812 mira").
inline constexpr char QUEUED[] = "queued (%zu pending): %s";
inline constexpr char QUEUE_FULL[] = "queue full, dropping oldest";
inline constexpr char REPLAYED[] = "replayed: %s";
inline constexpr char DROPPED_SUPERSEDED[] = "dropped superseded: %s";
inline constexpr char DROPPED_STALE[] = "dropped stale: %s (process gone)";
inline constexpr char DROPPED_REFUSED[] = "dropped refused: %s";

// A system call that failed, as perror prints it.
inline constexpr char CALL_FAILED[] = "%s: %s\n";

// Start-up refusals, each ending the process.
inline constexpr char BAD_OPTION[] =
    "quelvarkd: bad option '%s' (want --policy=open|owner, --admin-group=NAME)\n";
inline constexpr char UNKNOWN_OPTION[] = "quelvarkd: unknown option '%s' (see quelvarkd --help)\n";
inline constexpr char UNKNOWN_POLICY[] = "quelvarkd: unknown policy '%s' (want open|owner)\n";
inline constexpr char UNKNOWN_GROUP[] = "quelvarkd: unknown group '%s'\n";
inline constexpr char DIRECTORY_NOT_ROOTS[] =
    "quelvarkd: kernel directory %s is not root's, or others may write it\n";
inline constexpr char PROC_BASE_TOO_LONG[] =
    "quelvarkd: kernel directory path too long (control file paths must fit %zu bytes): %s\n";
// After the failed bind's own line.
inline constexpr char SOCKET_PATH_UNUSABLE[] =
    "quelvarkd: cannot bind the socket at '%s'; choose another path with --sock=PATH or "
    "QUELVARK_SOCK\n";
inline constexpr char HANDOVER_SOCKET_COUNT[] =
    "quelvarkd: %s handed over %s sockets; one is needed\n";
inline constexpr char HANDOVER_NOT_A_DESCRIPTOR[] =
    "quelvarkd: ANDROID_SOCKET_quelvark is not a descriptor: %s\n";
inline constexpr char HANDOVER_NAMES_COUNT[] =
    "quelvarkd: systemd handed over %s descriptors but LISTEN_FDNAMES names another count\n";
inline constexpr char HANDOVER_NOT_LISTENING[] =
    "quelvarkd: descriptor %d from %s is not a listening UNIX stream socket\n";
} // namespace log_event
