#include "peer_credentials.h"

#include <algorithm>
#include <sys/socket.h>

namespace {
// The supplementary groups read of a peer. A peer in more groups than this is an administrator
// only through its own group id: the daemon keeps no heap buffer for a longer list.
constexpr size_t PEER_GROUPS_MAX = 1024;

// The peer's group, as the socket recorded it at connect, is `gid`; its supplementary groups
// are asked of the socket only when that is not already the answer.
bool in_admin_group(int fd, const daemon_config& config, gid_t gid) {
    if (!config.admin_group) return false;
    if (gid == config.admin_gid) return true;
    gid_t groups[PEER_GROUPS_MAX];
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    const gid_t* end = groups + len / sizeof(gid_t);
    const gid_t* begin = groups;
    return std::find(begin, end, config.admin_gid) != end;
}
} // namespace

peer_identity identify_peer(int fd, const daemon_config& config) {
    if (config.policy == access_policy::open) return {};
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return {.checked = true, .uid = static_cast<uid_t>(-1), .admin = false};
    bool admin = cred.uid == 0 || in_admin_group(fd, config, cred.gid);
    return {.checked = true, .uid = cred.uid, .admin = admin};
}
