# file: src/process.cpp
# fault: A process is taken as ended only in state X (dead) instead of Z (zombie), so under the owner policy an UNTAG of another user's ended, unreaped process is refused.
s/^        fields\.zombie = state->starts_with('Z');$/        fields.zombie = state->starts_with('X');/
