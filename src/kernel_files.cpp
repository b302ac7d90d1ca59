#include "kernel_files.h"

#include "daemon_state.h"
#include "log_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace {
// The longest control file name decides whether a directory fits.
constexpr size_t LONGEST_NAME = sizeof "status" - 1;

// Makes `call` again when a signal interrupts it before it has done anything, so that a
// shutdown signal lets the access in hand finish. A file that keeps answering EINTR of its own
// accord would hold the daemon for good: after INTERRUPTED_RETRIES more tries the call fails
// with EINTR like any other error.
constexpr int INTERRUPTED_RETRIES = 3;

template <typename Call>
auto unless_interrupted(Call call) {
    for (int retries = 0;; ++retries) {
        auto result = call();
        if (result >= 0 || errno != EINTR || retries == INTERRUPTED_RETRIES) return result;
    }
}
} // namespace

bool proc_base_fits(const char* proc_base) {
    return strlen(proc_base) + 1 + LONGEST_NAME <= PROC_PATH_MAX;
}

void proc_path(const char* proc_base, char* buf, size_t cap, const char* name) {
    if (cap == 0) return;
    size_t at = 0;
    for (const char* part : {proc_base, "/", name}) {
        size_t len = std::min(strlen(part), cap - 1 - at);
        memcpy(buf + at, part, len);
        at += len;
    }
    buf[at] = '\0';
}

kernel_write proc_write(daemon_state& state, const char* name, std::string_view payload) {
    char path[PROC_PATH_MAX + 1];
    proc_path(state.config.proc_base, path, sizeof path, name);

    int fd = unless_interrupted([&] { return open(path, O_WRONLY | O_CLOEXEC); });
    if (fd < 0) {
        kernel_unreachable(state, "kernel unreachable writing %s: %s — entering split-brain", name,
                           strerror(errno));
        return kernel_write::unreachable;
    }
    ssize_t written = unless_interrupted([&] { return write(fd, payload.data(), payload.size()); });
    int err = errno;
    close(fd);

    // The module is there and judged the payload: asking again will get the same answer.
    if (written < 0 && err == EINVAL) {
        log_line(state.log, "kernel refused %s: %s", name, strerror(err));
        return kernel_write::refused;
    }
    if (written < 0) {
        kernel_unreachable(state, "kernel write failed %s: %s — split-brain", name, strerror(err));
        return kernel_write::unreachable;
    }
    // A short write still counts as taken: the module received one write of what it accepted.
    kernel_reachable(state, "kernel reachable again — exiting split-brain");
    return kernel_write::taken;
}

int proc_read(const char* proc_base, const char* name, char* buf, size_t cap) {
    char path[PROC_PATH_MAX + 1];
    proc_path(proc_base, path, sizeof path, name);

    int fd = unless_interrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return -1;
    ssize_t got = unless_interrupted([&] { return read(fd, buf, cap - 1); });
    close(fd);
    if (got < 0) return -1;
    buf[got] = '\0';
    return static_cast<int>(got);
}

void kernel_unreachable(daemon_state& state, const char* fmt, ...) {
    if (!state.kernel_ok) return;
    va_list args;
    va_start(args, fmt);
    vlog_line(state.log, fmt, args);
    va_end(args);
    state.kernel_ok = false;
}

void kernel_reachable(daemon_state& state, const char* message) {
    if (state.kernel_ok) return;
    log_line(state.log, "%s", message);
    state.kernel_ok = true;
}
