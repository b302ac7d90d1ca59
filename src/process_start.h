#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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
