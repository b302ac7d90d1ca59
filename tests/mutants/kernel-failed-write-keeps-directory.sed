# file: src/kernel.cpp
# fault: A write that cannot open its control file keeps the directory it held, so a directory that went away and came back as a new one is not found until the next idle tick.
/perhaps stale: the next access opens the directory anew/d
