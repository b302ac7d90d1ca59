#pragma once

#include "daemon_state.h"

// The daemon's copy of the kernel's agent list (the state's `table`), read from `status` at
// start-up and on every idle tick. A failed read keeps the last table, so agents still resolve
// in split-brain.

// Reads `status` and rebuilds the table from it. The read doubles as the reachability probe:
// success ends split-brain, failure enters it (each logged once).
void refresh_agents(daemon_state& state);

// The agent id that `word` (a name or a number) names in the table, or -1.
int resolve_agent(const agent_table& table, const char* word);
