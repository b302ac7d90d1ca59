# file: src/process.cpp
# fault: A pid without a /proc entry (ENOENT) counts as unknown rather than gone, so a queued TAG kept by its start time (no pidfd to be had) is replayed after its process has ended instead of being dropped as stale.
s/^        return {errno == ENOENT || errno == ESRCH ? process_start::found::gone$/        return {errno == ESRCH ? process_start::found::gone/
