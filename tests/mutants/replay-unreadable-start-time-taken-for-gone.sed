# file: src/pending.cpp
# fault: A queued TAG without a pidfd whose process's start time cannot be read at replay (no descriptor left, say) is dropped as gone though the process lives.
s/^    return now\.what == process_start::found::gone ||$/    return now.what != process_start::found::started ||/
