# file: src/kernel.cpp
# fault: A write that reaches the kernel does not end split-brain; only the idle tick's read does.
/leave_split_brain(kernel, log, log_event::REACHABLE_WRITING);/d
