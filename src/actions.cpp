/*
 * Turns one pending_action into either its log text or a control-file write. The write runs in two
 * steps: the first switch picks the file and payload by kind, the second maps the kernel's answer
 * to a write_outcome.
 */
#include "actions.h"

#include "agent_table.h"
#include "daemon_state.h"
#include "kernel_files.h"

#include <cstdio>

action_text describe_action(const pending_action& action) {
    // Zeroed, so the text is an empty string if no case matches.
    action_text out{};
    switch (action.kind) {
    case action_kind::tag:
        snprintf(out.text, sizeof out.text, "TAG %d %s", action.pid, action.word.text);
        break;
    case action_kind::untag:
        snprintf(out.text, sizeof out.text, "UNTAG %d", action.pid);
        break;
    case action_kind::mode:
        snprintf(out.text, sizeof out.text, "MODE %s", action.word.text);
        break;
    }
    return out;
}

action_write write_action(daemon_state& state, const pending_action& action) {
    // Declared outside the switch because `payload` only points into it and is read after the
    // switch ends. Two 32-bit numbers and a space need at most 23 characters.
    char number[32];
    std::string_view payload;
    int agent_id = -1;
    const char* file = nullptr;
    switch (action.kind) {
    case action_kind::tag:
        // Resolved at each write: the kernel may have renumbered its agents since the action
        // was queued.
        agent_id = resolve_agent(state.table, action.word.text);
        if (agent_id < 0) return {write_outcome::unknown_agent, agent_id};
        file = "tag";
        // Pid 812 with an agent that resolves to 3 gives "812 3".
        snprintf(number, sizeof number, "%d %d", action.pid, agent_id);
        payload = number;
        break;
    case action_kind::untag:
        file = "untag";
        snprintf(number, sizeof number, "%d", action.pid);
        payload = number;
        break;
    case action_kind::mode:
        file = "mode";
        payload = action.word.text; // the word is the payload
        break;
    }
    switch (proc_write(state, file, payload)) {
    case kernel_write::taken:
        return {write_outcome::written, agent_id};
    case kernel_write::refused:
        return {write_outcome::refused, agent_id};
    case kernel_write::unreachable:
        break;
    }
    // Reached only when the kernel was unreachable; a TAG still carries the id it resolved to.
    return {write_outcome::failed, agent_id};
}
