# file: src/log.cpp
# fault: The time stamp is made once and never follows the clock.
s/if (now == log.second) return;/if (log.len != 0) return;/
