# file: src/pending.cpp
# fault: A queued TAG whose process has ended is replayed.
s/return now.what == process_start::found::gone ||/return/
