#pragma once

#include "daemon_state.h"

#include <cstdint>
#include <optional>
#include <sys/types.h>

// Who may have an action done, under the policy the daemon was started with (config.h). The
// peer of a connection is read once, when it is accepted (peer_credentials.h); each TAG, UNTAG
// and MODE is then checked before anything is written or queued.

// The sender of a connection's requests. Under the open policy nobody is asked: `checked` is
// false and every request is allowed.
struct peer_identity {
    bool checked = false;
    uid_t uid = 0;
    bool admin = false; // uid 0, or a member of the admin group
};

// The decision itself, pure: an administrator may do anything; anyone else may TAG or UNTAG a
// process whose owner is their own uid (`target_owner`, nothing when the process could not be
// looked up) and may not change the mode.
bool permitted(const peer_identity& peer, action_kind kind, std::optional<uid_t> target_owner);

// The owner of process `pid`: its effective uid, as /proc/<pid> shows it (also while it is a
// zombie, not yet reaped), or nothing when there is no such process or it cannot be looked up.
std::optional<uid_t> process_owner(int32_t pid);

// Whether `peer` may have `action` done; looks up the owner of the process only when the
// decision depends on it.
bool action_permitted(const peer_identity& peer, const pending_action& action);
