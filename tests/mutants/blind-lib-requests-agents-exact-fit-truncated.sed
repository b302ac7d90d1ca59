# file: src/lib/requests.cpp
# fault: quelvark_agents reports QUELVARK_TRUNCATED when the agents listed exactly fill the caller's array (count == capacity) instead of QUELVARK_OK.
/quelvark_agents(quelvark_conn/,/^}$/ s/^    return \*count <= capacity ? QUELVARK_OK : QUELVARK_TRUNCATED;$/    return *count < capacity ? QUELVARK_OK : QUELVARK_TRUNCATED;/
