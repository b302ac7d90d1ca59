# file: src/log.cpp
# fault: Failed calls and start-up refusals ("bind: Address already in use", "quelvarkd: bad option ...") are printed on standard output instead of standard error.
s/^    vdprintf(log\.fd, fmt, args);$/    vdprintf(STDOUT_FILENO, fmt, args);/
