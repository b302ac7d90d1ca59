#pragma once

// The daemon's log, given a descriptor of this process's own while a log_capture lives, for unit
// tests and fuzzers of code that logs: text() reads what was written so far, clear() forgets it,
// and finish() gives the log its descriptor back and returns what was written. The descriptor
// is an anonymous file above the low numbers, so that no descriptor the code under test expects
// to find or to be free is taken.

#include "log.h"

#include <string>

class log_capture {
  public:
    explicit log_capture(daemon_log& log);
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    ~log_capture(); // gives the log its descriptor back if finish() has not

    // The descriptor the log writes to while captured.
    int fd() const { return fd_; }
    // Everything written since the capture began or was last cleared.
    std::string text() const;
    void clear() const;
    // Gives the log its descriptor back and returns text().
    std::string finish();

  private:
    void restore();

    daemon_log& log_;
    int saved_;
    int fd_ = -1;
};
