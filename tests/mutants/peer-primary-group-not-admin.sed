# file: src/peer_access.cpp
# fault: A peer whose own group is the admin group is not taken for an administrator.
/^    if (gid == config.admin_gid) return true;$/d
