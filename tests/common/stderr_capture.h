#pragma once

// Standard error of the test process sent to a temporary file while a StderrCapture lives, for
// unit tests of code that logs: text() reads what was written so far, clear() forgets it, and
// finish() restores standard error and returns what was written.

#include <string>

class StderrCapture {
  public:
    StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture(); // restores standard error if finish() has not, and removes the file

    // Everything written since the capture began or was last cleared.
    std::string text() const;
    void clear() const;

    // Restores standard error and returns text().
    std::string finish();

  private:
    void restore();

    int file_ = -1;
    int saved_ = -1;
    std::string path_;
};
