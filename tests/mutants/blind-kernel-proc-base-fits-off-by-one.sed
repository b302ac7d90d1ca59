# file: src/kernel.cpp
# fault: A kernel directory whose longest control file path is exactly 255 bytes is refused at start-up (status 2) although it fits.
s/^    return strlen(proc_base) + 1 + LONGEST_NAME <= PROC_PATH_MAX;$/    return strlen(proc_base) + 1 + LONGEST_NAME < PROC_PATH_MAX;/
