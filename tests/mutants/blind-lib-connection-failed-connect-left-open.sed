# file: src/lib/connection.cpp
# fault: When quelvark_open fails at the connect step (no socket there, refused, backlog full until the timeout), the socket descriptor is left open and conn->fd stays set: a descriptor leaks.
s/^    if (result != QUELVARK_OK) quelvark_close(conn);$/    if (result != QUELVARK_OK \&\& conn->failed_step != QUELVARK_STEP_CONNECT) quelvark_close(conn);/
