# file: src/protocol/status_text.cpp
# fault: Agent names are matched with regard to case, so "TAG 812 MIRA" gets "ERR unknown agent" although mira is listed.
s/^        if (strcasecmp(agent\.name, word) == 0) return agent\.id;$/        if (strcmp(agent.name, word) == 0) return agent.id;/
