#include "pending.h"

#include "process.h"

#include <cerrno>
#include <unistd.h>

namespace {
// Index 0 is the oldest. With q_head 62, index 3 gives 65 % 64, slot 1.
size_t slot_of(const pending_queue& pending, size_t index) {
    return (pending.q_head + index) % QUEUE_LEN;
}

void release(pending_action& queued) {
    if (queued.pidfd >= 0) close(queued.pidfd);
    queued.pidfd = -1;
}

void note_change(pending_queue& pending) {
    if (pending.on_change) pending.on_change(pending, pending.listener_context);
}

// The queue must not be empty, or q_count would wrap below zero. The release comes first, while
// q_head still names the slot.
void consume_head(pending_queue& pending) {
    release(pending.queue[pending.q_head]);
    pending.q_head = slot_of(pending, 1);
    --pending.q_count;
}

// The identity of the process that a TAG or UNTAG for `pid` names, as it is queued.
void identify_process(pending_action& queued, int32_t pid) {
    queued.pidfd = open_pidfd(pid);
    // ESRCH means that the pid names no process, so there is no start time to read either. Of the
    // other failures, only a TAG falls back to the start time.
    if (queued.pidfd >= 0 || errno == ESRCH || queued.action.kind != action_kind::tag) return;
    process_start now = read_process_start(pid);
    if (now.what == process_start::found::started) queued.start_time = now.start_time;
}

// The start time of the process that the pidfd of `queued` names, where the queue records it.
// Read after the pidfd was opened and taken only while the pidfd's process still runs: the pid
// then still names that process. Without it the action's process is known by its pidfd alone.
void record_start_time(pending_action& queued) {
    if (queued.pidfd < 0 || queued.start_time) return;
    process_start now = read_process_start(queued.action.pid);
    if (now.what == process_start::found::started && !pidfd_exited(queued.pidfd))
        queued.start_time = now.start_time;
}

// An action whose process has ended, or whose pid now belongs to a process started later. An
// action without its process's identity is replayed.
bool is_stale(const pending_action& queued) {
    if (queued.pidfd >= 0) return pidfd_exited(queued.pidfd);
    if (!queued.start_time) return false;
    process_start now = read_process_start(queued.action.pid);
    return now.what == process_start::found::gone ||
           (now.what == process_start::found::started && now.start_time != *queued.start_time);
}

// Removes the `index`-th oldest action, closing what it holds; the ones after it move up.
void drop_at(pending_queue& pending, size_t index) {
    release(pending.queue[slot_of(pending, index)]);
    for (size_t at = index; at + 1 < pending.q_count; ++at) {
        pending.queue[slot_of(pending, at)] = pending.queue[slot_of(pending, at + 1)];
        pending.queue[slot_of(pending, at + 1)].pidfd = -1; // held by the slot it moved to
    }
    --pending.q_count;
}

template <typename Superseded>
void drop_pending(pending_queue& pending, daemon_log& log, Superseded is_superseded) {
    size_t kept = 0;
    for (size_t index = 0; index < pending.q_count; ++index) {
        pending_action& queued = pending.queue[slot_of(pending, index)];
        if (is_superseded(queued.action)) {
            log_line(log, log_priority::warning, log_event::DROPPED_SUPERSEDED,
                     describe_action(queued.action).text);
            release(queued);
        } else {
            if (kept != index) {
                pending.queue[slot_of(pending, kept)] = queued;
                queued.pidfd = -1; // held by the slot it moved to
            }
            ++kept;
        }
    }
    bool changed = kept != pending.q_count;
    pending.q_count = kept;
    if (changed) note_change(pending);
}
} // namespace

bool queue_action(pending_queue& pending, daemon_log& log, const kernel_action& action, int pidfd,
                  queued_by who) {
    if (pending.q_count >= QUEUE_LEN) {
        size_t dropped = 0;
        if (who == queued_by::user)
            while (dropped < pending.q_count &&
                   pending.queue[slot_of(pending, dropped)].by_administrator)
                ++dropped;
        if (dropped == pending.q_count) {
            if (pidfd >= 0) close(pidfd);
            return false;
        }
        log_line(log, log_priority::error, log_event::QUEUE_FULL);
        if (dropped == 0)
            consume_head(pending);
        else
            drop_at(pending, dropped);
    }
    pending_action& slot = pending.queue[slot_of(pending, pending.q_count)];
    slot = {.action = action,
            .queued_at = time(nullptr),
            .pidfd = pidfd,
            .by_administrator = who == queued_by::administrator,
            .sequence = pending.next_sequence++};
    if (pidfd < 0 && action.kind != action_kind::mode) identify_process(slot, action.pid);
    if (pending.record_start_times && action.kind != action_kind::mode) record_start_time(slot);
    ++pending.q_count;
    log_line(log, log_priority::info, log_event::QUEUED, pending.q_count,
             describe_action(action).text);
    note_change(pending);
    return true;
}

void drain_queue(pending_queue& pending, kernel_bridge& kernel, daemon_log& log) {
    while (pending.q_count > 0 && kernel.kernel_ok) {
        const pending_action& head = pending.queue[pending.q_head];
        action_text text = describe_action(head.action);
        if (is_stale(head)) {
            log_line(log, log_priority::warning, log_event::DROPPED_STALE, text.text);
            consume_head(pending);
            note_change(pending);
            continue;
        }
        write_outcome outcome = write_action(kernel, log, head.action).outcome;
        if (outcome == write_outcome::refused)
            log_line(log, log_priority::error, log_event::DROPPED_REFUSED, text.text);
        else if (outcome == write_outcome::written)
            log_line(log, log_priority::info, log_event::REPLAYED, text.text);
        else
            return;
        consume_head(pending);
        note_change(pending);
    }
}

void drop_superseded_mode(pending_queue& pending, daemon_log& log) {
    drop_pending(pending, log,
                 [](const kernel_action& action) { return action.kind == action_kind::mode; });
}

void drop_superseded_pid(pending_queue& pending, daemon_log& log, int32_t pid) {
    drop_pending(pending, log, [pid](const kernel_action& action) {
        return action.kind != action_kind::mode && action.pid == pid;
    });
}

void restore_action(pending_queue& pending, const pending_action& action) {
    if (pending.q_count >= QUEUE_LEN) {
        if (action.pidfd >= 0) close(action.pidfd);
        return;
    }
    pending.queue[slot_of(pending, pending.q_count)] = action;
    ++pending.q_count;
    if (action.sequence >= pending.next_sequence) pending.next_sequence = action.sequence + 1;
}

void clear_pending(pending_queue& pending) {
    // Going through consume_head closes each pidfd; setting q_count to 0 alone would leave them
    // open.
    while (pending.q_count > 0)
        consume_head(pending);
}

// The reference points into the ring, so later queueing or dropping can change what it shows.
// index must be below q_count.
const pending_action& pending_at(const pending_queue& pending, size_t index) {
    return pending.queue[slot_of(pending, index)];
}
