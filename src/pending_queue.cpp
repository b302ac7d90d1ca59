#include "pending_queue.h"

#include "agent_table.h"
#include "command_args.h"
#include "kernel_files.h"
#include "log_line.h"

#include <cstdio>
#include <optional>

int q_count = 0;

namespace {
queued_action queue[QUEUE_LEN];
int q_head = 0; // the oldest action; the next free slot is q_head + q_count

int slot_of(int index) {
    return (q_head + index) % QUEUE_LEN;
}

void consume_head() {
    q_head = slot_of(1);
    --q_count;
}

enum class replay_result { written, not_an_action, stop };

// Writes one action to the kernel, or says why the replay must stop at it.
replay_result replay(const char* text) {
    std::string_view action(text);
    if (action.starts_with(TAG_PREFIX)) {
        std::optional<tag_args> args = parse_tag_args(action.substr(TAG_PREFIX.size()));
        if (!args) return replay_result::stop;
        // Resolved anew: the kernel may have renumbered its agents since the action was queued.
        int agent_id = resolve_agent(args->agent.text);
        if (agent_id < 0) return replay_result::stop;
        char payload[64];
        snprintf(payload, sizeof payload, "%d %d", args->pid, agent_id);
        if (proc_write("tag", payload) != 0) return replay_result::stop;
    } else if (action.starts_with(UNTAG_PREFIX)) {
        if (proc_write("untag", text + UNTAG_PREFIX.size()) != 0) return replay_result::stop;
    } else if (action.starts_with(MODE_PREFIX)) {
        if (proc_write("mode", text + MODE_PREFIX.size()) != 0) return replay_result::stop;
    } else {
        return replay_result::not_an_action;
    }
    log_line("replayed: %s", text);
    return replay_result::written;
}

// The pid that a TAG or UNTAG action names.
std::optional<int32_t> action_pid(std::string_view action) {
    if (action.starts_with(TAG_PREFIX)) {
        std::optional<tag_args> args = parse_tag_args(action.substr(TAG_PREFIX.size()));
        return args ? std::optional(args->pid) : std::nullopt;
    }
    if (action.starts_with(UNTAG_PREFIX))
        return parse_untag_args(action.substr(UNTAG_PREFIX.size()));
    return std::nullopt;
}

template <typename Stale>
void drop_pending(Stale is_stale) {
    int kept = 0;
    for (int index = 0; index < q_count; ++index) {
        queued_action& action = queue[slot_of(index)];
        if (is_stale(std::string_view(action.text))) {
            log_line("dropped superseded: %s", action.text);
        } else {
            if (kept != index) queue[slot_of(kept)] = action;
            ++kept;
        }
    }
    q_count = kept;
}
} // namespace

void queue_action(const char* text) {
    if (q_count >= QUEUE_LEN) {
        log_line("queue full, dropping oldest");
        consume_head();
    }
    queued_action& slot = queue[slot_of(q_count)];
    snprintf(slot.text, sizeof slot.text, "%s", text);
    slot.queued_at = time(nullptr);
    ++q_count;
    log_line("queued (%d pending): %s", q_count, slot.text);
}

void drain_queue() {
    while (q_count > 0 && kernel_ok) {
        replay_result result = replay(queue[q_head].text);
        if (result == replay_result::stop) return;
        consume_head();
    }
}

void drop_superseded_mode() {
    drop_pending([](std::string_view action) { return action.starts_with(MODE_PREFIX); });
}

void drop_superseded_pid(int32_t pid) {
    drop_pending([pid](std::string_view action) { return action_pid(action) == pid; });
}

std::string_view pending_action(int index) {
    return queue[slot_of(index)].text;
}
