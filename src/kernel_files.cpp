#include "kernel_files.h"

#include "config.h"
#include "log_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

bool kernel_ok = true;

namespace {
// The longest control file name decides whether a directory fits.
constexpr size_t LONGEST_NAME = sizeof "status" - 1;

// Makes `call` again while a signal interrupts it before it has done anything: a shutdown
// signal lets the access in hand finish.
template <typename Call>
auto unless_interrupted(Call call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}
} // namespace

bool proc_base_fits(const char* base) {
    return strlen(base) + 1 + LONGEST_NAME < PROC_PATH_MAX;
}

void proc_path(char* buf, uint64_t cap, const char* name) {
    if (cap == 0) return;
    size_t at = 0;
    for (const char* part : {proc_base, "/", name}) {
        size_t len = std::min<size_t>(strlen(part), cap - 1 - at);
        memcpy(buf + at, part, len);
        at += len;
    }
    buf[at] = '\0';
}

int proc_write(const char* name, const char* payload) {
    char path[PROC_PATH_MAX];
    proc_path(path, sizeof path, name);

    int fd = unless_interrupted([&] { return open(path, O_WRONLY | O_CLOEXEC); });
    if (fd < 0) {
        int err = errno;
        if (kernel_ok) {
            log_line("kernel unreachable writing %s: %s — entering split-brain", name,
                     strerror(err));
            kernel_ok = false;
        }
        return -1;
    }
    ssize_t written = unless_interrupted([&] { return write(fd, payload, strlen(payload)); });
    int err = errno;
    close(fd);

    if (written < 0) {
        if (kernel_ok) {
            log_line("kernel write failed %s: %s — split-brain", name, strerror(err));
            kernel_ok = false;
        }
        return -1;
    }
    // A short write still counts as taken: the module received one write of what it accepted.
    if (!kernel_ok) {
        log_line("kernel reachable again — exiting split-brain");
        kernel_ok = true;
    }
    return 0;
}

int proc_read(const char* name, char* buf, uint64_t cap) {
    char path[PROC_PATH_MAX];
    proc_path(path, sizeof path, name);

    int fd = unless_interrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return -1;
    ssize_t got = unless_interrupted([&] { return read(fd, buf, cap - 1); });
    close(fd);
    if (got < 0) return -1;
    buf[got] = '\0';
    return static_cast<int>(got);
}
