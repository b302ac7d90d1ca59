# file: src/commands.cpp
# fault: A TAG sent with a pidfd logs "tagged pid N" with the number the line named instead of the pid of the process actually tagged.
s/^    log_done(state\.log, asked_by(request\.peer), log_event::TAGGED, action\.pid, written->agent_id,$/    log_done(state.log, asked_by(request.peer), log_event::TAGGED, parsed->pid, written->agent_id,/
