# file: src/commands.cpp
# fault: TAG accepts pid 0.
s/!parsed || parsed->pid <= 0/!parsed || parsed->pid < 0/
