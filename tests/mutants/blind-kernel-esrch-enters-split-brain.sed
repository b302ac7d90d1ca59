# file: src/kernel.cpp
# fault: A write the module refuses with ESRCH (a pid that names no process) enters split-brain and is queued, instead of being answered "ERR kernel refused" with nothing queued.
s/^    if (written < 0 && (err == EINVAL || err == ESRCH)) {$/    if (written < 0 \&\& err == EINVAL) {/
