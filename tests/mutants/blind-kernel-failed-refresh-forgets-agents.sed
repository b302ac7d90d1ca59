# file: src/kernel.cpp
# fault: A status read that fails empties the agent table, so in split-brain a TAG of an agent listed before is refused as "ERR unknown agent" instead of being queued.
s/^        if (kernel\.directory_trusted) enter_split_brain(kernel, log, log_event::STATUS_UNREADABLE);$/        kernel.table.n_agents = 0; if (kernel.directory_trusted) enter_split_brain(kernel, log, log_event::STATUS_UNREADABLE);/
