# file: src/commands.cpp
# fault: A written UNTAG leaves the pending actions of its pid to be replayed after it.
/"untagged pid %d"/{n;s/drop_superseded_pid(state, action.pid);/(void)0;/}
