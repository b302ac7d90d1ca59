# file: src/log.cpp
# fault: The time stamp is made once and never follows the clock.
s/if (now == stamp.second) return;/if (stamp.len != 0) return;/
