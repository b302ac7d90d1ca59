# file: src/peer_access.cpp
# fault: Under the owner policy a peer counts as administrator by group id 0 instead of user id 0: root in another group is no administrator, and any member of group root is one.
s/^            peer\.cred && (peer\.cred->uid == 0 || in_admin_group(fd, config, peer\.cred->gid));$/            peer.cred \&\& (peer.cred->gid == 0 || in_admin_group(fd, config, peer.cred->gid));/
