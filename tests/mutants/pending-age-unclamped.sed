# file: src/commands.cpp
# fault: PENDING shows a negative age for an action queued before the clock was set back.
s/long long age = now > queued.queued_at ? static_cast<long long>(now - queued.queued_at) : 0;/long long age = static_cast<long long>(now - queued.queued_at);/
