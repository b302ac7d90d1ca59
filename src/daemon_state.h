#pragma once

#include "agent_table.h"
#include "config.h"
#include "log_line.h"
#include "pending_queue.h"

// Everything the daemon knows, in one record made by main and passed by reference to each
// step: a test or a fuzz input builds a fresh one. It holds no descriptor: the connection in
// hand and the listening socket belong to the loop.
struct daemon_state {
    daemon_config config;
    log_stamp log;
    // false while the kernel is unreachable ("split-brain"). Changed only by the kernel files'
    // access, which logs each change once.
    bool kernel_ok = true;
    agent_table table;
    pending_queue pending;
};
