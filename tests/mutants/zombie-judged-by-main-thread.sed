# file: src/process.cpp
# fault: A running process whose main thread has exited (State: Z, other threads left) counts as ended, so any user may UNTAG another user's running process.
s/^    return fields\.zombie && fields\.threads == 1;$/    return fields.zombie;/
