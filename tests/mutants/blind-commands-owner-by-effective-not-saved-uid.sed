# file: src/peer_access.cpp
# fault: Under the owner policy a client owns a process by its effective uid instead of its saved uid, so a user is refused TAG of its own setuid program and may tag a process that only switched its effective uid to the user.
s/^        if (mine == target->real_uid || mine == target->saved_uid) return true;$/        if (mine == target->real_uid || mine == target->effective_uid) return true;/
