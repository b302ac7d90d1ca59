#pragma once

#include "daemon_state.h"

#include <cstddef>

// What TAG, UNTAG and MODE ask of the kernel, as a pending_action record: the command builds
// one and writes it, and keeps it in the pending queue when the kernel cannot be reached; the
// replay writes it again later. The same record always makes the same control-file write.

// The action's text, as the log shows it: "TAG <pid> <agent>", "UNTAG <pid>", "MODE <mode>".
inline constexpr size_t ACTION_TEXT_MAX = sizeof "TAG -2147483648 " - 1 + WORD_MAX;
struct action_text {
    char text[ACTION_TEXT_MAX + 1];
};
action_text describe_action(const pending_action& action);

enum class write_outcome {
    written,
    unknown_agent, // a TAG whose agent the table does not name: nothing was written
    refused,       // the kernel rejected the payload (EINVAL): waiting will not change that
    failed,        // the kernel could not be written (split-brain)
};

struct action_write {
    write_outcome outcome;
    int agent_id; // the id a TAG was written with
};

// Writes `action` to its control file: "<pid> <agent id>" to `tag`, with the agent resolved
// against the current table; "<pid>" to `untag`; the mode to `mode`.
action_write write_action(daemon_state& state, const pending_action& action);
