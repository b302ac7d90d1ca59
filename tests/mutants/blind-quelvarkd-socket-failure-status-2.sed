# file: src/quelvarkd.cpp
# fault: A control socket that cannot be made ends the daemon with the configuration-error status 2 instead of 1.
s/^    if (listen_fd < 0) return 1;$/    if (listen_fd < 0) return CONFIG_ERROR_STATUS;/
