# file: src/pending.cpp
# fault: Under the owner policy, a user's action arriving at a full queue whose oldest actions are administrators' drops the administrator action just before the oldest user action, instead of that user action.
s/^            drop_at(pending, dropped);$/            drop_at(pending, dropped - 1);/
