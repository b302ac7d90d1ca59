# file: src/kernel_files.cpp
# fault: Every failed access logs entering split-brain, not only the first.
/^void kernel_unreachable/,/^}/s/    if (!state.kernel_ok) return;/    \/\/ logged on every failure/
