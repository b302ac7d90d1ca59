# file: src/commands.cpp
# fault: STATUS with the kernel unreachable says 0 actions queued whatever the queue holds.
s/STATUS_UNREACHABLE_REPLY, state.pending.q_count)/STATUS_UNREACHABLE_REPLY, size_t{0})/
