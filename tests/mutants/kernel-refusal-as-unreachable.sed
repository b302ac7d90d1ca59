# file: src/kernel.cpp
# fault: A payload the module refuses (EINVAL) is taken for an unreachable kernel and queued.
s/written < 0 \&\& (err == EINVAL || err == ESRCH)/written < 0 \&\& err == EIO/
