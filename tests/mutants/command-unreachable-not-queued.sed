# file: src/commands.cpp
# fault: An action that cannot reach the kernel is answered as queued but never queued.
s/        if (queue_action(state.pending, state.log, action, take_pidfd(request.sent),/        if (true || queue_action(state.pending, state.log, action, take_pidfd(request.sent),/
