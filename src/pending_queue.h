#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

// Actions that did not reach the kernel, kept in memory in the order they were queued and
// replayed oldest first on idle ticks once the kernel can be reached. An action is its text:
// "TAG <pid> <agent>", "UNTAG <pid>" or "MODE <mode>". Nothing is persisted.

inline constexpr int QUEUE_LEN = 64;            // a full ring drops its oldest action
inline constexpr size_t ACTION_TEXT_MAX = 1024; // longer texts are cut to 1023 bytes

struct queued_action {
    char text[ACTION_TEXT_MAX];
    time_t queued_at;
};

extern int q_count; // pending actions, 0 to QUEUE_LEN

// Appends an action, dropping the oldest when the ring is full. Never fails.
void queue_action(const char* text);

// Replays pending actions oldest first while the kernel is reachable. Stops, leaving the action
// at the head for the next tick, when its write fails or its TAG agent no longer resolves.
// Texts of no known form are consumed silently.
void drain_queue();

// A command just written to the kernel makes older pending actions on the same thing stale;
// replaying them would undo it. These remove them, oldest first, logging each, and keep the
// order of the rest: every MODE action, or every TAG and UNTAG action for `pid`.
void drop_superseded_mode();
void drop_superseded_pid(int32_t pid);

// The text of the `index`-th oldest pending action (0 is the head), for inspection.
std::string_view pending_action(int index);
