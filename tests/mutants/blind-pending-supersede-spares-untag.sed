# file: src/pending.cpp
# fault: A TAG or UNTAG that reaches the kernel removes only the pending TAGs of its pid, so an older pending UNTAG of that pid is replayed after it and undoes it.
s/^        return action\.kind != action_kind::mode && action\.pid == pid;$/        return action.kind == action_kind::tag \&\& action.pid == pid;/
