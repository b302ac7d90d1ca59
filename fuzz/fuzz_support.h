#pragma once

// Scratch files for the fuzzers: one temporary directory per process, on tmpfs (/dev/shm) where
// there is one, else under /tmp, made on first use and removed when the process exits normally;
// and the kernel directories that the request and connection fuzzers switch between.

#include "daemon_state.h"

#include <array>
#include <bitset>
#include <string>
#include <string_view>

// The process's scratch directory, without a trailing slash.
const std::string& scratch_dir();

// Creates or replaces `path` with `content`; aborts when it cannot.
void write_file(const std::string& path, std::string_view content);

// Makes `path` a symbolic link to `target`, replacing what is there; aborts when it cannot.
void make_symlink(const std::string& path, const char* target);

// The kernel module in each of the states a fuzz input can put it in: its directory and the
// status text it lists (empty where there is none to read).
enum kernel_state : unsigned {
    REACHABLE,        // three agents, and the control files take every write
    WRITES_FAIL,      // the control files are /dev/full: each write fails (split-brain)
    GONE,             // the directory does not exist
    ODD_STATUS,       // agents renumbered, odd spacing, more than the table holds
    REFUSES_PAYLOADS, // each control file rejects what is written to it as invalid (EINVAL)
    KERNEL_STATES
};
struct scratch_kernel {
    std::string dir;
    std::string status;
};
// Made in the scratch directory at the first call.
const std::array<scratch_kernel, KERNEL_STATES>& scratch_kernels();

// Descriptors a request may carry, made once per process: a pidfd of this process, a pidfd of
// a child already reaped, and the read end of a pipe (a descriptor that is no pidfd).
struct carried_descriptors {
    int own_pidfd = -1;
    int reaped_pidfd = -1;
    int pipe_end = -1;
};
// Made at the first call; aborts when one cannot be made.
const carried_descriptors& descriptors_to_carry();

// The number of descriptors this process has open.
size_t open_descriptors();

// Which of the descriptors 0 to DESCRIPTORS_WATCHED - 1 are open, learnt in one system call: a
// descriptor opened and left open is the lowest free one, so a leak shows among them.
inline constexpr int DESCRIPTORS_WATCHED = 64;
std::bitset<DESCRIPTORS_WATCHED> low_descriptors_open();

// Whether the pending queue's head is a TAG whose agent resolves to no id above 0: where a replay
// rightly stops, so the queue may end an input not empty.
bool stopped_at_unknown_agent(const daemon_state& state);
