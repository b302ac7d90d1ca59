# file: src/peer_access.cpp
# fault: A client in a nested pid namespace (NSpid with two or more entries) counts as living in the daemon's namespace, so the numbers it names are written as the daemon's pids instead of being answered "ERR pid namespace differs".
s/^    identity\.in_daemon_namespace = confirmed && status->namespace_levels == 1;$/    identity.in_daemon_namespace = confirmed \&\& status->namespace_levels >= 1;/
