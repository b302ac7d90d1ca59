#pragma once

#include "command_args.h"
#include "config.h"
#include "log_line.h"
#include "status_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

// Everything the daemon knows, in one record made by main and passed by reference to each
// step; a test or a fuzz input builds a fresh one. The records it is made of are laid out here,
// and each is worked on by the module named beside it, which includes this header: no module
// that this header includes works on the state, so the include graph has no cycle. The state
// holds no descriptor: the connection in hand and the listening socket belong to the loop.

// The kernel's agent list as last read (agent_table.h).
struct agent_table {
    agent_rec agents[MAX_AGENTS] = {};
    size_t n_agents = 0;
};

// What TAG, UNTAG and MODE ask of the kernel (actions.h).
enum class action_kind : uint8_t { tag, untag, mode };

struct pending_action {
    action_kind kind = action_kind::tag;
    int32_t pid = 0;      // TAG and UNTAG
    arg_word word = {};   // TAG: the agent as typed, resolved at each write; MODE: the mode
    time_t queued_at = 0; // set when the action enters the pending queue
    // A queued TAG: when its process started, if that could be read, so that a replay never
    // reaches another process that has since been given the same pid.
    std::optional<uint64_t> start_time = std::nullopt;
};

// Actions waiting for the kernel, oldest first (pending_queue.h).
inline constexpr size_t QUEUE_LEN = 64; // a full queue drops its oldest action

struct pending_queue {
    std::array<pending_action, QUEUE_LEN> queue = {};
    size_t q_head = 0;
    size_t q_count = 0; // 0 to QUEUE_LEN
};

struct daemon_state {
    daemon_config config;
    log_stamp log;
    // false while the kernel is unreachable ("split-brain"). Changed only through the kernel
    // files' reachability calls (kernel_files.h), which log each change once.
    bool kernel_ok = true;
    agent_table table;
    pending_queue pending;
};
