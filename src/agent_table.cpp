#include "agent_table.h"

#include "kernel_files.h"
#include "log_line.h"

agent_rec agents[MAX_AGENTS];
int n_agents = 0;

void refresh_agents() {
    char text[STATUS_BUFFER];
    int got = proc_read("status", text, sizeof text);
    if (got < 0) {
        if (kernel_ok) {
            log_line("cannot read status — split-brain");
            kernel_ok = false;
        }
        return;
    }
    if (!kernel_ok) {
        log_line("kernel reachable — exiting split-brain");
        kernel_ok = true;
    }
    n_agents = parse_status_text({text, static_cast<size_t>(got)}, agents);
    log_line("resolved %d agents", n_agents);
}

int resolve_agent(const char* word) {
    return resolve_agent_in({agents, static_cast<size_t>(n_agents)}, word);
}
