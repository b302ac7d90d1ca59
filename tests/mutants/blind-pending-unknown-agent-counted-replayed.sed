# file: src/pending.cpp
# fault: A queued TAG whose agent no longer resolves is logged "replayed" and removed at replay, instead of stopping the replay and waiting at the head.
s/^        else if (outcome == write_outcome::written)$/        else if (outcome != write_outcome::failed)/
