# file: src/kernel.cpp
# fault: The control file's descriptor is not closed when the write fails (refused, or failed after the open), so every refused or failed write leaks a descriptor.
/ssize_t written = unless_interrupted/,/^    close(fd);$/ s/^    close(fd);$/    if (written >= 0) close(fd);/
