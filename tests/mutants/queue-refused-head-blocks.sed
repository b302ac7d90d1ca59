# file: src/pending.cpp
# fault: A refused action at the head of the queue stops the replay for good instead of being dropped.
/log_line(log, log_priority::error, log_event::DROPPED_REFUSED, text.text);/s/log_line(.*$/return;/
