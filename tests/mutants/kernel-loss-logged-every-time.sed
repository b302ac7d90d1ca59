# file: src/kernel.cpp
# fault: Every failed access logs entering split-brain, not only the first.
/^void enter_split_brain(kernel_bridge& kernel, daemon_log& log, const char\* format, ...) {$/,/^}/s/    if (!kernel.kernel_ok) return;/    \/\/ logged on every failure/
