# file: src/pending.cpp
# fault: An accepted action dropped from a full queue is logged at the journal's info priority, out of `journalctl -p warning`.
s/        log_line(log, log_priority::error, log_event::QUEUE_FULL);/        log_line(log, log_priority::info, log_event::QUEUE_FULL);/
