#include "log_capture.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Where the capture's descriptor goes: above what a test or fuzzer of descriptors looks at.
constexpr int CAPTURE_FD_FLOOR = 200;
} // namespace

log_capture::log_capture(daemon_log& log) : log_(log), saved_(log.fd) {
    int made = memfd_create("quelvark-log", MFD_CLOEXEC);
    if (made < 0) abort();
    fd_ = fcntl(made, F_DUPFD_CLOEXEC, CAPTURE_FD_FLOOR);
    close(made);
    if (fd_ < 0) abort();
    // Appending, so that what is written after a clear() starts at the file's new end.
    fcntl(fd_, F_SETFL, O_APPEND);
    log_.fd = fd_;
}

log_capture::~log_capture() {
    restore();
}

std::string log_capture::text() const {
    std::string got;
    char buf[8192];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd_, buf, sizeof buf, at);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

void log_capture::clear() const {
    (void)!ftruncate(fd_, 0);
}

std::string log_capture::finish() {
    std::string got = text();
    restore();
    return got;
}

void log_capture::restore() {
    if (fd_ < 0) return;
    log_.fd = saved_;
    close(fd_);
    fd_ = -1;
}
