# file: src/event_loop.cpp
# fault: The idle tick replays only when more than one action is pending, so a lone pending action is never replayed (until a second one joins it).
s/^    if (state\.pending\.q_count > 0 && state\.kernel\.kernel_ok)$/    if (state.pending.q_count > 1 \&\& state.kernel.kernel_ok)/
