# file: src/kernel.cpp
# fault: The tag payload is written agent first, then pid.
s/"%d %d", action.pid, agent_id/"%d %d", agent_id, action.pid/
