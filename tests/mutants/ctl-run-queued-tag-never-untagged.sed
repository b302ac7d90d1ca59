# file: tools/ctl/run.cpp
# fault: `run` whose TAG the daemon only queued never untags the program at its end, so the queued TAG is replayed on whatever process holds the pid once the kernel returns.
s/^                : tag.result != fate::not_taken)$/                : tag.result == fate::done)/
