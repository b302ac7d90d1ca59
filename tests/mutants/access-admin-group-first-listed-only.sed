# file: src/peer_access.cpp
# fault: An administrator whose admin group is one of its supplementary groups, but not the first the kernel lists (they come in order of their ids), is refused.
s/^    return std::find(begin, end, config\.admin_gid) != end;$/    return len >= sizeof(gid_t) \&\& groups[0] == config.admin_gid;/
