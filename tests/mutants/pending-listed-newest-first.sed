# file: src/commands.cpp
# fault: PENDING lists the pending actions newest first.
s/const pending_action& queued = pending_at(pending, index);/const pending_action\& queued = pending_at(pending, pending.q_count - 1 - index);/
