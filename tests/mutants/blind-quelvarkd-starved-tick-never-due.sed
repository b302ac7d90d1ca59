# file: src/event_loop.cpp
# fault: While accept keeps failing for want of descriptors, the idle tick is put off, so neither the agent refresh nor the replay runs and the accept failure is logged only once.
s/^        if (tick_due) {$/        if (tick_due \&\& !starved.starving) {/
