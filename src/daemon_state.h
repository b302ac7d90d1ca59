#pragma once

#include "config.h"
#include "kernel.h"
#include "log.h"
#include "pending.h"
#include "queue_state.h"
#include "refusal_log.h"

// Everything the daemon knows, in one record made by main and passed by reference to the
// request step and the idle tick; a test or a fuzz input builds a fresh one. Each part is a
// record of its own module, worked on by that module's operations. The state holds no
// descriptor but the kernel directory's (kernel.h) and the state directory's (queue_state.h):
// the connection in hand and the listening socket belong to the loop.
struct daemon_state {
    daemon_config config;
    daemon_log log;
    kernel_bridge kernel; // kernel.proc_base is config.proc_base
    pending_queue pending;
    queue_state_store queue_store; // where `pending` is kept across restarts, if anywhere
    refusal_budget refusals;       // each user's share of refusal lines
};

// A fresh state for `config`, its kernel reached under config.proc_base.
inline void start_state(daemon_state& state, const daemon_config& config) {
    state = {};
    state.config = config;
    use_proc_base(state.kernel, config.proc_base);
}
