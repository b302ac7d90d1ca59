/*
 * Rebuilds the agent table in place from the kernel's status text and looks words up in it.
 */
#include "agent_table.h"

#include "daemon_state.h"
#include "kernel_files.h"
#include "log_line.h"

void refresh_agents(daemon_state& state) {
    char text[STATUS_TEXT_MAX + 1];
    int got = proc_read(state.config.proc_base, "status", text, sizeof text);
    // Only a negative result is a failure; an empty read still replaces the table.
    if (got < 0) {
        kernel_unreachable(state, "cannot read status — split-brain");
        return;
    }
    kernel_reachable(state, "kernel reachable — exiting split-brain");
    agent_table& table = state.table;
    table.n_agents = parse_status_text({text, static_cast<size_t>(got)}, table.agents);
    log_line(state.log, "resolved %zu agents", table.n_agents);
}

int resolve_agent(const agent_table& table, const char* word) {
    // Entries past `n_agents` may be left over from a longer list, so the lookup stops there.
    return resolve_agent_in({table.agents, table.n_agents}, word);
}
