# file: src/commands.cpp
# fault: An UNTAG with a pidfd (from a client in another pid namespace) drops the queued actions of the number the client named as superseded, instead of those of the pidfd's process, which are then replayed over it.
/^    log_done(state\.log, asked_by(request\.peer), log_event::UNTAGGED, action\.pid);$/{n;s/^    drop_superseded_pid(state\.pending, state\.log, action\.pid);$/    drop_superseded_pid(state.pending, state.log, *named);/;}
