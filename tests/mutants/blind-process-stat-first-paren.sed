# file: src/process.cpp
# fault: The command name in /proc/<pid>/stat is taken to end at its first ')' instead of its last, so a process named "a) b" gets a wrong start time or none.
s/^    size_t name_end = stat_text\.rfind(')');$/    size_t name_end = stat_text.find(')');/
