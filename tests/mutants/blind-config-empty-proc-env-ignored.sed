# file: src/config.cpp
# fault: QUELVARK_PROC set to an empty text is ignored and the default /proc/quelvark used, where a set variable must be taken even when empty.
s/^    if (env\.proc) config\.proc_base = env\.proc;$/    if (env.proc \&\& *env.proc) config.proc_base = env.proc;/
