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
// were queued and replayed oldest first on idle ticks once the kernel can be reached. Nothing
// is persisted. Its storage is circular: the oldest action at q_head, the next free slot
// q_count places after it, wrapping at QUEUE_LEN.

inline constexpr size_t QUEUE_LEN = 64; // a full queue drops its oldest action

struct pending_action {
    kernel_action action;
    time_t queued_at = 0;
    // A queued TAG: when its process started, if that could be read, so that a replay never
    // reaches another process that has since been given the same pid.
    std::optional<uint64_t> start_time = std::nullopt;
};

struct pending_queue {
    std::array<pending_action, QUEUE_LEN> queue = {};
    size_t q_head = 0;
    size_t q_count = 0; // 0 to QUEUE_LEN
};

// Appends an action, dropping the oldest when the queue is full, and records when a TAG's
// process started. Never fails.
void queue_action(pending_queue& pending, log_stamp& log, const kernel_action& action);

// Replays pending actions oldest first while the kernel is reachable. An action the kernel
// refuses is dropped, and so is a TAG whose process is gone (or whose pid another process has
// taken since); the replay goes on with the next. It stops, leaving the action at the head for
// the next tick, when its write fails or its TAG agent no longer resolves.
void drain_queue(pending_queue& pending, kernel_bridge& kernel, log_stamp& log);

// A command just written to the kernel makes older pending actions on the same thing stale;
// replaying them would undo it. These remove them, oldest first, logging each, and keep the
// order of the rest: every MODE action, or every TAG and UNTAG action for `pid`.
void drop_superseded_mode(pending_queue& pending, log_stamp& log);
void drop_superseded_pid(pending_queue& pending, log_stamp& log, int32_t pid);

// The `index`-th oldest pending action (0 is the head), for inspection.
const pending_action& pending_at(const pending_queue& pending, size_t index);

// A process's identity over time: its pid and the time it started (field 22 of
// /proc/<pid>/stat, in clock ticks since boot). A pid can be reused by another process later;
// the pair cannot. Read from the daemon's own /proc, not the kernel module's directory.

// The start time in the text of a /proc/<pid>/stat file, or nothing when the text is not of
// that form. The second field, the command name in parentheses, may itself hold blanks and
// parentheses, so the fields after it are counted from its last ')'. Pure.
std::optional<uint64_t> parse_start_time(std::string_view stat_text);

// What /proc says of a process now.
struct process_start {
    enum class found { started, gone, unknown } what; // gone: no such process
    uint64_t start_time;                              // when `what` is started
};
process_start read_process_start(int32_t pid);
