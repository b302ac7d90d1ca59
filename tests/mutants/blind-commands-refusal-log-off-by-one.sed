# file: src/commands.cpp
# fault: Only nine permission refusals of a connection are logged instead of ten, and the closing count still subtracts ten, so one refusal appears nowhere in the log.
/if (!action_permitted(request\.peer, action)) {/,/refusals/ s/<= REFUSALS_LOGGED_MAX)$/< REFUSALS_LOGGED_MAX)/
