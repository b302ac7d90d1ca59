# file: src/kernel.cpp
# fault: A control file that keeps answering EINTR is tried once more than the bound says.
s/retries == INTERRUPTED_RETRIES/retries == INTERRUPTED_RETRIES + 1/
