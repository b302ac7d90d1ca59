/*
 * Keeps unwritten actions in the state's ring and replays them from the head. A TAG is stamped
 * with its process's start time on entry, and drain_queue compares that with a fresh reading just
 * before the write, so that a reused pid is noticed. Removal only moves q_head and q_count or
 * compacts the entries, as they hold nothing to close.
 */
#include "pending_queue.h"

#include "actions.h"
#include "daemon_state.h"
#include "log_line.h"
#include "process_start.h"

namespace {
size_t slot_of(const pending_queue& pending, size_t index) {
    return (pending.q_head + index) % QUEUE_LEN;
}

// Needs a queue that is not empty. The entry itself stays in its slot until a later append
// overwrites it.
void consume_head(pending_queue& pending) {
    pending.q_head = slot_of(pending, 1);
    --pending.q_count;
}

// A TAG whose process has ended, or whose pid now belongs to a process started later. When the
// start time could not be read, at queueing or now, the TAG is replayed.
bool is_stale(const pending_action& action) {
    // Only a TAG can be stale here; an UNTAG or MODE goes to the kernel whatever became of the
    // process.
    if (action.kind != action_kind::tag || !action.start_time) return false;
    process_start now = read_process_start(action.pid);
    return now.what == process_start::found::gone ||
           (now.what == process_start::found::started && now.start_time != *action.start_time);
}

template <typename Superseded>
void drop_pending(daemon_state& state, Superseded is_superseded) {
    pending_queue& pending = state.pending;
    // Counts the survivors and is also the index where the next one goes, so their order holds. If
    // the first of three is dropped, the others move to indexes 0 and 1.
    size_t kept = 0;
    for (size_t index = 0; index < pending.q_count; ++index) {
        const pending_action& action = pending.queue[slot_of(pending, index)];
        if (is_superseded(action)) {
            log_line(state.log, "dropped superseded: %s", describe_action(action).text);
        } else {
            if (kept != index) pending.queue[slot_of(pending, kept)] = action;
            ++kept;
        }
    }
    pending.q_count = kept;
}
} // namespace

void queue_action(daemon_state& state, const pending_action& action) {
    pending_queue& pending = state.pending;
    if (pending.q_count >= QUEUE_LEN) {
        log_line(state.log, "queue full, dropping oldest");
        // Makes the oldest slot the next free one: with q_head 5 and 64 queued, the head becomes 6
        // and the count 63, and (6 + 63) % 64 is slot 5.
        consume_head(pending);
    }
    pending_action& slot = pending.queue[slot_of(pending, pending.q_count)];
    slot = action;
    slot.queued_at = time(nullptr);
    // The copy above may carry the caller's start time; clearing it means that only a reading
    // taken now counts.
    slot.start_time = std::nullopt;
    if (action.kind == action_kind::tag) {
        process_start now = read_process_start(action.pid);
        if (now.what == process_start::found::started) slot.start_time = now.start_time;
    }
    ++pending.q_count;
    log_line(state.log, "queued (%zu pending): %s", pending.q_count, describe_action(slot).text);
}

void drain_queue(daemon_state& state) {
    pending_queue& pending = state.pending;
    while (pending.q_count > 0 && state.kernel_ok) {
        const pending_action& head = pending.queue[pending.q_head];
        if (is_stale(head)) {
            log_line(state.log, "dropped stale: %s (process gone)", describe_action(head).text);
            consume_head(pending);
            continue;
        }
        write_outcome outcome = write_action(state, head).outcome;
        if (outcome == write_outcome::refused) {
            log_line(state.log, "dropped refused: %s", describe_action(head).text);
        } else if (outcome == write_outcome::written) {
            log_line(state.log, "replayed: %s", describe_action(head).text);
        } else {
            // The head is not consumed, so the next drain begins with this same action.
            return;
        }
        consume_head(pending);
    }
}

void drop_superseded_mode(daemon_state& state) {
    drop_pending(state,
                 [](const pending_action& action) { return action.kind == action_kind::mode; });
}

void drop_superseded_pid(daemon_state& state, int32_t pid) {
    drop_pending(state, [pid](const pending_action& action) {
        // The kind is tested first so that a MODE action is kept whatever its pid field holds.
        return action.kind != action_kind::mode && action.pid == pid;
    });
}

const pending_action& pending_at(const pending_queue& pending, size_t index) {
    return pending.queue[slot_of(pending, index)];
}
