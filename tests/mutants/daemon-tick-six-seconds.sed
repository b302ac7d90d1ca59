# file: src/event_loop.h
# fault: The idle tick comes every six seconds instead of five.
# survives: one second late cannot be told from a loaded machine's delay but by a timed test that flakes; that no tick comes before five quiet seconds is tested.
s/IDLE_TICK_MS = 5'000;/IDLE_TICK_MS = 6'000;/
