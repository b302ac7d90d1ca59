# file: src/pending.cpp
# fault: A full queue takes a 65th action instead of dropping its oldest.
/^bool queue_action(/,/^}/s/pending.q_count >= QUEUE_LEN/pending.q_count > QUEUE_LEN/
