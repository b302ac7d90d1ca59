#pragma once

// Standard error of the test process sent to a temporary file while a StderrCapture lives, for
// unit tests of code that logs: finish() restores it and returns what was written.

#include <string>

class StderrCapture {
  public:
    StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture(); // restores standard error if finish() has not, and removes the file

    // Restores standard error and returns everything written to it since the capture began.
    std::string finish();

  private:
    void restore();

    int file_ = -1;
    int saved_ = -1;
    std::string path_;
};
