# file: src/commands.cpp
# fault: A written UNTAG leaves the pending actions of its pid to be replayed after it.
/log_event::UNTAGGED/{n;s/drop_superseded_pid(state.pending, state.log, action.pid);/(void)0;/}
