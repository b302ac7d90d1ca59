# file: src/quelvarkd.cpp
# fault: While accept keeps failing for want of descriptors, the idle tick's due time is pushed back on every try, so neither the agent refresh nor the replay runs and the accept failure is logged only once.
s/^        if (!starving) tick_due_ms = now + IDLE_TICK_SECONDS \* 1000;$/        tick_due_ms = now + IDLE_TICK_SECONDS * 1000;/
