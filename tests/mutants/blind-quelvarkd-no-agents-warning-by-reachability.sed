# file: src/quelvarkd.cpp
# fault: The start-up warning "no agents resolved" is given only when the kernel is unreachable, not when a readable status lists no agent.
s/^    if (state\.kernel\.table\.n_agents == 0)$/    if (!state.kernel.kernel_ok)/
