# file: src/commands.cpp
# fault: A pending action stamped later than the current clock (the clock set back) is listed by PENDING with a negative age instead of 0.
s/^        long long age = now > queued\.queued_at ? /        long long age = now != queued.queued_at ? /
