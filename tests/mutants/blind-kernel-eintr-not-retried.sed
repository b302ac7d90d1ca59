# file: src/kernel.cpp
# fault: An open, write or read of a control file that a signal interrupts is not made again: the access fails with EINTR, a write enters split-brain and its action is queued.
s/^        if (result >= 0 || errno != EINTR || retries == INTERRUPTED_RETRIES) return result;$/        if (result >= 0 || errno != EINTR || retries >= 0) return result;/
