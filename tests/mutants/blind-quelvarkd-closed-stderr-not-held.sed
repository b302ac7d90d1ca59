# file: src/quelvarkd.cpp
# fault: Started with standard error closed, the daemon does not hold descriptor 2 open on /dev/null: descriptor 2 goes to the first file or socket it opens (at last the listening socket) and log lines are lost or written into it.
s/^        if (fd > STDERR_FILENO) {$/        if (fd >= STDERR_FILENO) {/
