# file: src/pending.cpp
# fault: The stale check compares start times the wrong way: a TAG whose pid was reused is replayed, a live one dropped.
s/now.start_time != \*queued.start_time/now.start_time == *queued.start_time/
