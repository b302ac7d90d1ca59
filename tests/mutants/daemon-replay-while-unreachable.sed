# file: src/event_loop.cpp
# fault: The idle tick replays without checking that the kernel is reachable.
# survives: equivalent: drain_queue itself replays only while the kernel is reachable.
s/if (state.pending.q_count > 0 \&\& state.kernel.kernel_ok)$/if (state.pending.q_count > 0)/
