# file: src/peer_access.cpp
# fault: A connection closed as stalled is not logged.
s/if (stalled) log_line(state.log, log_priority::warning, log_event::STALLED);/(void)stalled;/
