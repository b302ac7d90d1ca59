# file: src/quelvarkd.cpp
# fault: The idle tick comes after six seconds without a connection instead of five.
# survives: one second late cannot be told from a loaded machine's delay but by a timed test that flakes; that no tick comes before five quiet seconds is tested.
s/IDLE_TICK_SECONDS = 5;/IDLE_TICK_SECONDS = 6;/
