#pragma once

#include "status_text.h"

// The daemon's copy of the kernel's agent list, read from `status` at start-up and on every
// idle tick. A failed read keeps the last table, so agents still resolve in split-brain.
extern agent_rec agents[MAX_AGENTS];
extern int n_agents;

// Reads `status` and rebuilds the table from it. The read doubles as the reachability probe:
// success ends split-brain, failure enters it (each logged once).
void refresh_agents();

// The agent id that `word` (a name or a number) names in the current table, or -1.
int resolve_agent(const char* word);
