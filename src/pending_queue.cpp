#include "pending_queue.h"

#include "actions.h"
#include "daemon_state.h"
#include "log_line.h"

namespace {
size_t slot_of(const pending_queue& pending, size_t index) {
    return (pending.q_head + index) % QUEUE_LEN;
}

void consume_head(pending_queue& pending) {
    pending.q_head = slot_of(pending, 1);
    --pending.q_count;
}

template <typename Stale>
void drop_pending(daemon_state& state, Stale is_stale) {
    pending_queue& pending = state.pending;
    size_t kept = 0;
    for (size_t index = 0; index < pending.q_count; ++index) {
        const pending_action& action = pending.queue[slot_of(pending, index)];
        if (is_stale(action)) {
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
        consume_head(pending);
    }
    pending_action& slot = pending.queue[slot_of(pending, pending.q_count)];
    slot = action;
    slot.queued_at = time(nullptr);
    ++pending.q_count;
    log_line(state.log, "queued (%zu pending): %s", pending.q_count, describe_action(slot).text);
}

void drain_queue(daemon_state& state) {
    pending_queue& pending = state.pending;
    while (pending.q_count > 0 && state.kernel_ok) {
        const pending_action& head = pending.queue[pending.q_head];
        if (write_action(state, head).outcome != write_outcome::written) return;
        log_line(state.log, "replayed: %s", describe_action(head).text);
        consume_head(pending);
    }
}

void drop_superseded_mode(daemon_state& state) {
    drop_pending(state,
                 [](const pending_action& action) { return action.kind == action_kind::mode; });
}

void drop_superseded_pid(daemon_state& state, int32_t pid) {
    drop_pending(state, [pid](const pending_action& action) {
        return action.kind != action_kind::mode && action.pid == pid;
    });
}

const pending_action& pending_at(const pending_queue& pending, size_t index) {
    return pending.queue[slot_of(pending, index)];
}
