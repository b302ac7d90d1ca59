# file: src/process.cpp
# fault: The Uid: line's first two fields are read the wrong way round, so a process's effective uid is taken for its real uid (a setuid program's owner is judged by root's uid, and a client's real uid is its effective one).
s/^    uid_t\* targets\[\] = {&fields\.real_uid, &fields\.effective_uid, &fields\.saved_uid};$/    uid_t* targets[] = {\&fields.effective_uid, \&fields.real_uid, \&fields.saved_uid};/
