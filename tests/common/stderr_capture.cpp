#include "stderr_capture.h"

#include "file_text.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

StderrCapture::StderrCapture() {
    char name[] = "/tmp/quelvark-stderr-XXXXXX";
    file_ = mkstemp(name);
    path_ = name;
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    restore();
    unlink(path_.c_str());
}

std::string StderrCapture::finish() {
    restore();
    return read_file(path_);
}

void StderrCapture::restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
    saved_ = -1;
}
