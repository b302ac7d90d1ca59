# file: tools/simkernel/sim_module.cpp
# fault: The journal marks an untag "(not tagged)" when it did remove a tag, and not when the pid carried none.
s/^        noop = tags_\.erase(pid) == 0;$/        noop = tags_.erase(pid) != 0;/
