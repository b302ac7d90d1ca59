# file: src/refusal_log.cpp
# fault: Only nine permission refusals of a connection are logged instead of ten, and the closing count still subtracts ten, so one refusal appears nowhere in the log.
s/^    if (++peer\.refusals > REFUSALS_LOGGED_MAX) return false;$/    if (++peer.refusals >= REFUSALS_LOGGED_MAX) return false;/
