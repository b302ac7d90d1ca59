# file: src/peer_access.cpp
# fault: Under the owner policy a peer may tag or untag any process that exists, not only its own.
s/        if (mine == target->real_uid || mine == target->saved_uid) return true;/        return true;/
