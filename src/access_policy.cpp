/*
 * Decides by comparing uids, taking a process's owner from its /proc entry at the moment of the
 * check.
 */
#include "access_policy.h"

#include <cstdio>
#include <sys/stat.h>

bool permitted(const peer_identity& peer, action_kind kind, std::optional<uid_t> target_owner) {
    if (!peer.checked || peer.admin) return true;
    if (kind == action_kind::mode) return false;
    // An empty `target_owner` equals no uid, not even 0, so a failed lookup refuses.
    return target_owner == peer.uid;
}

std::optional<uid_t> process_owner(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", pid);
    struct stat process {};
    if (stat(path, &process) != 0) return std::nullopt;
    return process.st_uid;
}

bool action_permitted(const peer_identity& peer, const pending_action& action) {
    // `permitted` returns before reading the owner in these cases, so nullopt stands in and /proc
    // is not touched.
    if (!peer.checked || peer.admin || action.kind == action_kind::mode)
        return permitted(peer, action.kind, std::nullopt);
    return permitted(peer, action.kind, process_owner(action.pid));
}
