#pragma once

#include "owned_fd.h"

#include <climits>
#include <sys/types.h>

// A path walked one component at a time, each opened O_PATH|O_NOFOLLOW relative to the
// directory before it, so that what was judged is what is then used. Run as root, the daemon
// trusts a path only when no user but root can change what it names, as sshd's StrictModes
// judges a path: every entry root's, every directory on the way writable by root alone (or
// sticky, whose root-owned entries others cannot rename or remove), the last directory
// writable by root alone, and a link followed only when it is root's, its target walked by
// the same rules.

// What the walk knows of one entry: fstat of its O_PATH|O_NOFOLLOW descriptor.
struct path_entry {
    uid_t owner;
    mode_t mode; // type and permission bits
};

enum class entry_verdict {
    untrusted, // someone other than root could change what the path names from here
    enter,     // a directory to go on from
    follow,    // a link, whose target is walked by the same rules
    file,      // neither a directory nor a link
};

// How one entry is judged. `ends_walk`: the entry is the directory the walk ends at, which
// must be writable by root alone even when sticky. `root_only` false accepts every entry.
entry_verdict judge_path_entry(const path_entry& entry, bool ends_walk, bool root_only);

enum class path_check {
    trusted,     // `directory` (and `name`) hold what the path names
    untrusted,   // an entry on the way fails the rules
    unreachable, // an entry is missing or cannot be opened: `error` says why
};

struct path_walk {
    path_check check = path_check::unreachable;
    int error = 0;
    owned_fd directory;        // the directory the path names, or the one holding its file
    char name[NAME_MAX + 1]{}; // the file's name in `directory`; empty when the path is one
};

// Walks `path` from the directory `start` (relative paths and relative link targets), or from
// "/" (absolute ones, and every path when `start` is -1). At most 40 links are followed.
path_walk walk_path(int start, const char* path, bool root_only);
