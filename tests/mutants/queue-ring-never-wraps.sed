# file: src/pending.cpp
# fault: A position in the ring is not taken modulo its length.
s/return (pending.q_head + index) % QUEUE_LEN;/return pending.q_head + index;/
