# file: src/connection.cpp
# fault: A connection closed as stalled is not logged.
s/if (was_stalled) log_line(state.log, log_priority::warning, log_event::STALLED);/(void)was_stalled;/
