#pragma once

// Whether the simulated kernel module can be mounted here, for the tests and the soak driver
// that run it: they skip, saying why, where it cannot.

#include <optional>
#include <string>

// The simulator's exit status when FUSE refuses its mount.
inline constexpr int SIMKERNEL_EXIT_CANNOT_MOUNT = 3;

// Why FUSE cannot be used here (no usable /dev/fuse, no fusermount3), or nullopt when a mount
// may be tried.
std::optional<std::string> fuse_unusable_reason();
