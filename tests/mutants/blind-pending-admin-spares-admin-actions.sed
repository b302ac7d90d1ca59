# file: src/pending.cpp
# fault: An administrator's action arriving at a full queue also skips administrators' actions: it pushes out the oldest user action instead of the oldest action, and gets "ERR queue full" when all 64 are administrators'.
s/^        if (who == queued_by::user)$/        if (who != queued_by::anyone)/
