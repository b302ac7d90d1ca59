# file: src/pending.cpp
# fault: A written TAG or UNTAG drops pending TAGs of its pid but not pending UNTAGs.
s/return action.kind != action_kind::mode && action.pid == pid;/return action.kind == action_kind::tag \&\& action.pid == pid;/
