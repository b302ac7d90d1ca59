/*
 * Opens a pidfd once, records the outcome for later error messages, and closes the descriptor with
 * its owner.
 */
#include "ctl_pidfd.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

// fd_ is declared before naming_, so it is initialized first and errno still holds pidfd_open's
// error.
process_pidfd::process_pidfd(int32_t pid)
    : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))), naming_{.pid = pid,
                                                                      .by_pidfd = fd_ >= 0,
                                                                      .pidfd_error =
                                                                          fd_ >= 0 ? 0 : errno} {}

// The source keeps -1, so its destructor closes nothing.
process_pidfd::process_pidfd(process_pidfd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), naming_(other.naming_) {}

process_pidfd::~process_pidfd() {
    if (fd_ >= 0) close(fd_);
}
