# file: src/kernel_files.cpp
# fault: A write that reaches the kernel does not end split-brain; only the idle tick's read does.
/kernel_reachable(state, "kernel reachable again/d
