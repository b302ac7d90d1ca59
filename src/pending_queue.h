#pragma once

#include "daemon_state.h"

#include <cstddef>
#include <cstdint>

// The pending queue (the state's `pending`): actions that did not reach the kernel, kept in memory
// in the order they
// were queued and replayed oldest first on idle ticks once the kernel can be reached. Nothing is
// persisted. Its storage is circular: the oldest action at q_head, the next free slot q_count
// places after it, wrapping at QUEUE_LEN.

// Appends an action, dropping the oldest when the queue is full, and records when a TAG's
// process started. Never fails.
void queue_action(daemon_state& state, const pending_action& action);

// Replays pending actions oldest first while the kernel is reachable. An action the kernel
// refuses is dropped, and so is a TAG whose process is gone (or whose pid another process has
// taken since); the replay goes on with the next. It stops, leaving the action at the head for
// the next tick, when its write fails or its TAG agent no longer resolves.
void drain_queue(daemon_state& state);

// A command just written to the kernel makes older pending actions on the same thing stale;
// replaying them would undo it. These remove them, oldest first, logging each, and keep the
// order of the rest: every MODE action, or every TAG and UNTAG action for `pid`.
void drop_superseded_mode(daemon_state& state);
void drop_superseded_pid(daemon_state& state, int32_t pid);

// The `index`-th oldest pending action (0 is the head), for inspection.
const pending_action& pending_at(const pending_queue& pending, size_t index);
