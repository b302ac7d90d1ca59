# file: src/refusal_log.cpp
# fault: A connection with exactly ten refusals, all of them logged, still logs a count of "0 more" when it ends.
s/^    if (peer\.refusals <= REFUSALS_LOGGED_MAX) return;$/    if (peer.refusals < REFUSALS_LOGGED_MAX) return;/
