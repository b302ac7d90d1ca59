# file: src/log.cpp
# fault: Under the journal each line still begins with the daemon's own time stamp and name, which journald records anyway.
s/^    if (!log\.to_journal) {$/    if (true) {/
