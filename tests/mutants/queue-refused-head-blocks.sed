# file: src/pending_queue.cpp
# fault: A refused action at the head of the queue stops the replay for good instead of being dropped.
/log_line(state.log, "dropped refused: %s"/s/log_line(.*$/return;/
