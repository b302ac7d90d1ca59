# file: src/peer_access.cpp
# fault: A member of the admin group only through a supplementary group is no administrator under the owner policy; only the peer's own group id counts.
s/^    if (gid == config\.admin_gid) return true;$/    return gid == config.admin_gid;/
