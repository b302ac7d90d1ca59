# file: src/kernel.cpp
# fault: Control files are opened without O_NOFOLLOW, so a link put in place of one is followed wherever it points.
s/    flags |= O_NOFOLLOW | O_CLOEXEC;/    flags |= O_CLOEXEC;/
