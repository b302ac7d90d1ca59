#pragma once

// Whether a path is mounted, from this process's mount table: the tests that mount the
// simulated kernel module check with it that no mount outlives them.

#include "wait_until.h"

#include <chrono>
#include <string>

// Whether `path` (canonical) is a mount point in /proc/self/mountinfo.
bool is_mounted(const std::string& path);

// Waits until `path` is no longer a mount point; false when it still is after `timeout`.
bool wait_unmounted(const std::string& path, std::chrono::milliseconds timeout = SETTLE_BOUND);
