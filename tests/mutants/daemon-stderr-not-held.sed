# file: src/quelvarkd.cpp
# fault: A closed standard error is not held open on /dev/null.
s/if (fd > STDERR_FILENO) {/if (fd >= STDERR_FILENO) {/
