# file: src/commands.cpp
# fault: Under the owner policy a peer may tag or untag any process that exists, not only its own.
s/    return target_owner == peer.uid;/    return target_owner.has_value();/
