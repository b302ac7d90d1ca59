# file: src/kernel.cpp
# fault: A write the module refuses (EINVAL) during split-brain ends split-brain, logging "kernel reachable again", where a refusal must leave the reachability as it was.
s/^        log_line(log, log_priority::warning, log_event::KERNEL_REFUSED, name, strerror(err));$/        leave_split_brain(kernel, log, log_event::REACHABLE_WRITING); log_line(log, log_priority::warning, log_event::KERNEL_REFUSED, name, strerror(err));/
