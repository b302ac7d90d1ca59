#pragma once

// A small process beside the simulator that takes its mount down once the simulator has ended,
// however it ended, SIGKILL included. fusermount3's auto_unmount is meant to do that, but can
// miss: before it unmounts it checks that the path is still a mount point by reading the mount
// table twice, and when other mounts come and go meanwhile (tests that mount in parallel) it
// may not find the mount and exits, leaving it. The watchdog unmounts only the mount it was
// started for, known by its id in the mount table, and only if that mount is still there.

#include <string>

namespace simkernel {

// Starts the watchdog for the FUSE mount just made at `mountpoint`. It holds none of the
// simulator's descriptors but the read end of a pipe, whose write end the simulator keeps
// until it ends; then it runs `fusermount3 -u -z` on the mount if it is still there. False,
// having said why on standard error, when it cannot be started: auto_unmount then stands alone.
bool start_mount_watchdog(const std::string& mountpoint);

} // namespace simkernel
