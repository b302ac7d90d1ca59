#pragma once

// A kernel directory of plain files, as the daemon finds the module's, for the unit and the
// end-to-end tests alike: `status` a file the test writes, and the files the daemon writes
// (tag, untag, mode) empty at first. A missing file or directory is an unreachable kernel; a
// symlink to /dev/full opens but refuses every write; a FIFO holds a read or a write until the
// test opens its other end.

#include "agent_fixtures.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "wire_protocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class KernelDir : public directory_files {
  public:
    // A temporary directory of its own, removed with everything in it when this goes.
    explicit KernelDir(std::string_view status = THREE_AGENTS);
    // The directory `path`, made here in a directory the test owns, which removes it.
    KernelDir(std::string path, std::string_view status);
    KernelDir(const KernelDir&) = delete;
    KernelDir& operator=(const KernelDir&) = delete;

    void empty_control_files() const;                // the files the daemon writes, empty
    void remove_control_files() const;               // and gone
    void refuse_writes(std::string_view name) const; // a symlink to /dev/full

    // Replaces `name` by a FIFO, so that an open of it blocks until the test opens the other
    // end; false when it cannot be made.
    bool make_fifo(std::string_view name) const;
    // Opens the FIFO `name` for writing once the daemon reads it (waiting up to `timeout`),
    // writes `content` and closes it; false when the daemon never opened it.
    bool feed_fifo(std::string_view name, std::string_view content,
                   std::chrono::milliseconds timeout = SETTLE_BOUND) const;
    // Opens the FIFO `name` for reading, which lets through a write the daemon is blocked in,
    // and returns the first bytes that come within SETTLE_BOUND (empty if none).
    std::string drain_fifo(std::string_view name) const;

  private:
    void fill(std::string_view status) const;

    std::optional<TempDir> own_;
};
