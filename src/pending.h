#pragma once

#include "kernel.h"
#include "log.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

// The pending queue: actions that did not reach the kernel, kept in memory in the order they
// were queued and replayed oldest first on idle ticks once the kernel can be reached. Where the
// daemon has a runtime directory, its listener keeps a copy in a file there after every change
// (queue_state.h). Its storage is circular: the oldest action at q_head, the next free slot
// q_count places after it, wrapping at QUEUE_LEN.

inline constexpr size_t QUEUE_LEN = 64; // a full queue drops its oldest action

// A pending TAG or UNTAG keeps its process's identity, so that a replay never reaches another
// process that has since been given the same pid: a pidfd of the process, held while the action
// waits, or where none can be had (a kernel before Linux 5.3, no descriptor left) a TAG's
// process start time; where the queue is kept across restarts (record_start_times), which no
// pidfd outlives, the start time of every TAG's and UNTAG's process as well. A pid that named no
// process when it was queued has neither, and is replayed for the kernel module to judge.
struct pending_action {
    kernel_action action;
    time_t queued_at = 0;
    int pidfd = -1;
    std::optional<uint64_t> start_time = std::nullopt;
    bool by_administrator = false; // under the owner policy; a full queue keeps it for others
    uint64_t sequence = 0;         // the action's number, unique in the queue: its fd store name
    bool in_fdstore = false;       // its pidfd is in the service's file descriptor store as well
};

// Who queues an action, which decides what a full queue drops to make room: the oldest action,
// except that under the owner policy a client who is no administrator drops only the oldest
// action of such a client, and none of an administrator's.
enum class queued_by : uint8_t { anyone, administrator, user };

struct pending_queue {
    std::array<pending_action, QUEUE_LEN> queue = {};
    size_t q_head = 0;
    size_t q_count = 0; // 0 to QUEUE_LEN
    // Called with `listener_context` after every change but the clearing at shutdown: an action
    // queued, replayed or dropped. None by default.
    // The listener may mark actions as kept in the file descriptor store (in_fdstore).
    void (*on_change)(pending_queue& pending, void* listener_context) = nullptr;
    void* listener_context = nullptr;
    // Whether each TAG and UNTAG also records its process's start time beside its pidfd, so
    // that a copy outside the process, which cannot hold the pidfd, still names the process.
    bool record_start_times = false;
    uint64_t next_sequence = 0; // the next queued action's
};

// Appends an action with its process's identity: `pidfd` (the queue takes it, -1 for none) or
// one the queue opens. A full queue drops an action to make room, as `who` allows; false, with
// nothing queued and `pidfd` closed, when it may drop none. Every descriptor held is closed as
// soon as its action leaves the queue, however it leaves.
bool queue_action(pending_queue& pending, daemon_log& log, const kernel_action& action,
                  int pidfd = -1, queued_by who = queued_by::anyone);

// Replays pending actions oldest first while the kernel is reachable. An action the kernel
// refuses is dropped, and so is a TAG or UNTAG whose process is gone (whose pid another process
// may have taken since); the replay goes on with the next. It stops, leaving the action at the head
// for the next tick, when its write fails or its TAG agent no longer resolves.
void drain_queue(pending_queue& pending, kernel_bridge& kernel, daemon_log& log);

// A command just written to the kernel makes older pending actions on the same thing stale;
// replaying them would undo it. These remove them, oldest first, logging each, and keep the
// order of the rest: every MODE action, or every TAG and UNTAG action for `pid`.
void drop_superseded_mode(pending_queue& pending, daemon_log& log);
void drop_superseded_pid(pending_queue& pending, daemon_log& log, int32_t pid);

// Appends an action read back after a restart, as it was queued (its queue time, its identity,
// the pidfd it holds, which the queue takes, its sequence), without a log line or a call of the
// listener; one past QUEUE_LEN is not taken, its pidfd closed. Later actions are numbered after
// it.
void restore_action(pending_queue& pending, const pending_action& action);

// Empties the queue, closing what it holds, as the daemon does when it shuts down. The listener
// is not called: a copy kept outside the process keeps the actions for the next start.
void clear_pending(pending_queue& pending);

// The `index`-th oldest pending action (0 is the head), for inspection.
const pending_action& pending_at(const pending_queue& pending, size_t index);
