# file: src/protocol/status_text.cpp
# fault: Agent names are matched with regard to case.
s/strcasecmp(agent.name, word)/strcmp(agent.name, word)/
