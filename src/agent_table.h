#pragma once

#include "status_text.h"

#include <cstddef>

struct daemon_state;

// The daemon's copy of the kernel's agent list, read from `status` at start-up and on every
// idle tick. A failed read keeps the last table, so agents still resolve in split-brain.
struct agent_table {
    agent_rec agents[MAX_AGENTS] = {};
    size_t n_agents = 0;
};

// Reads `status` and rebuilds the table from it. The read doubles as the reachability probe:
// success ends split-brain, failure enters it (each logged once).
void refresh_agents(daemon_state& state);

// The agent id that `word` (a name or a number) names in the table, or -1.
int resolve_agent(const agent_table& table, const char* word);
