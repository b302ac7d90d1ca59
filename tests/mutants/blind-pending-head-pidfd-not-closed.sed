# file: src/pending.cpp
# fault: An action that leaves the queue at its head (replayed, refused, stale, pushed out, or cleared at shutdown) forgets its pidfd without closing it: a descriptor leaks per such action.
s/^    release(pending\.queue\[pending\.q_head\]);$/    pending.queue[pending.q_head].pidfd = -1;/
