#include "mount_watchdog.h"

#include "mountinfo.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace simkernel {
namespace {

// The watchdog's life: wait for end of file on `ended`, then unmount the mount `id` at `path`
// if it is still the one there.
[[noreturn]] void watch(int ended, const std::string& path, const std::string& id) {
    // Out of the simulator's session, so that a Ctrl-C or a hang-up meant for it does not end
    // the watchdog first; the stop signals are still blocked, as the simulator blocks them.
    setsid();
    char byte;
    ssize_t got;
    do
        got = read(ended, &byte, 1);
    while (got < 0 && errno == EINTR);
    if (got != 0) _exit(1); // not the simulator's end: leave its mount alone
    if (mount_id_at(read_mount_table(), path) != id) _exit(0);
    execlp("fusermount3", "fusermount3", "-u", "-z", "--", path.c_str(), nullptr);
    perror("quelvark-simkernel watchdog: fusermount3");
    _exit(127);
}

} // namespace

bool start_mount_watchdog(const std::string& mountpoint) {
    char resolved[PATH_MAX];
    if (realpath(mountpoint.c_str(), resolved) == nullptr) {
        perror("quelvark-simkernel: watchdog: realpath");
        return false;
    }
    const std::string path = resolved;
    std::optional<std::string> id = mount_id_at(read_mount_table(), path);
    if (!id) {
        fprintf(stderr, "quelvark-simkernel: watchdog: %s is not in the mount table\n",
                path.c_str());
        return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        perror("quelvark-simkernel: watchdog: pipe");
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("quelvark-simkernel: watchdog: fork");
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        // Above all not the FUSE session's descriptor: while the watchdog held it the
        // connection would outlive the simulator.
        if (dup2(ends[0], STDERR_FILENO + 1) < 0) _exit(1);
        close_range(STDERR_FILENO + 2, ~0U, 0);
        watch(STDERR_FILENO + 1, path, *id);
    }
    close(ends[0]); // the write end stays open, unused, for the simulator's life
    return true;
}

} // namespace simkernel
