# file: src/lib/requests.cpp
# fault: quelvark_agents and quelvark_parse_agents fill each agent's role with its name.
s/^        memcpy(agents\[at\]\.role, table\[at\]\.role, sizeof agents\[at\]\.role);$/        memcpy(agents[at].role, table[at].name, sizeof agents[at].role);/
