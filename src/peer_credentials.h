#pragma once

#include "access_policy.h"
#include "config.h"

// Reads who is at the other end of connected UNIX socket `fd`, as `config`'s policy needs it:
// under the open policy nothing is read and the peer is left unchecked; under the owner policy
// its uid, and whether it is an administrator (uid 0, or the admin group as its group or one of
// its supplementary groups). A peer whose credentials cannot be read is no administrator and
// owns no process.
peer_identity identify_peer(int fd, const daemon_config& config);
