# file: src/protocol/status_text.cpp
# fault: An agent named by its name resolves to its position in the list (1-based) instead of the id the kernel lists for it, so with ids that differ from positions the wrong agent is written to tag.
s/^        if (strcasecmp(agent\.name, word) == 0) return agent\.id;$/        if (strcasecmp(agent.name, word) == 0) return static_cast<int>(\&agent - table.data()) + 1;/
