/*
 * Redirects the descriptor rather than the stream, so stdio and raw writes alike land in the file.
 * Reading goes by path, so text() still works after restore() closes the descriptor.
 */
#include "stderr_capture.h"

#include "file_text.h"
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

StderrCapture::StderrCapture() {
    std::string name = scratch_template("quelvark-stderr");
    file_ = mkstemp(name.data());
    path_ = name;
    // Appending, so that what is written after a clear() starts at the file's new end.
    fcntl(file_, F_SETFL, O_APPEND);
    // Output buffered earlier belongs to the old standard error, so it is flushed before the
    // switch.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    restore();
    unlink(path_.c_str());
}

std::string StderrCapture::text() const {
    fflush(stderr);
    return read_file(path_);
}

void StderrCapture::clear() const {
    fflush(stderr);
    (void)!truncate(path_.c_str(), 0);
}

std::string StderrCapture::finish() {
    restore();
    return text();
}

void StderrCapture::restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
    saved_ = -1;
}
