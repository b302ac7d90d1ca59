# file: src/connection.cpp
# fault: A connection closed as stalled is not logged.
s/if (stalled) log_line(state.log, "closing stalled connection");/(void)stalled;/
