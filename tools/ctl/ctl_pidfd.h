#pragma once

#include "ctl_reply.h"

#include <cstdint>

// A pidfd of a process that a TAG or UNTAG names, sent with the request line. A pidfd names one
// process for its whole life and in every pid namespace, where a pid names it only in
// quelvarkctl's own namespace and only until the process is reaped and its number given to
// another. Where none can be opened (a kernel before Linux 5.3, no such process, no descriptor
// left) the request names the process by its number alone, as before pidfds, and the daemon
// judges that.
class process_pidfd {
  public:
    // pidfd_open of `pid` as quelvarkctl sees it; the descriptor is close-on-exec.
    explicit process_pidfd(int32_t pid);
    process_pidfd(process_pidfd&& other) noexcept;
    process_pidfd& operator=(process_pidfd&&) = delete;
    ~process_pidfd();

    int fd() const { return fd_; } // -1 when none could be opened
    const process_naming& naming() const { return naming_; }

  private:
    int fd_;
    process_naming naming_;
};
