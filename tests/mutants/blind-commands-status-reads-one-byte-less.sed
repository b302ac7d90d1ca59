# file: src/commands.cpp
# fault: STATUS carries at most 4094 bytes of the status text instead of 4095.
s/^    if (proc_read(state\.kernel, state\.log, STATUS_FILE, text, STATUS_TEXT_MAX + 1) < 0)$/    if (proc_read(state.kernel, state.log, STATUS_FILE, text, STATUS_TEXT_MAX) < 0)/
