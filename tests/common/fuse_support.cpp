/*
 * Probes for FUSE without mounting anything: opens the device read-write, then looks for the mount
 * helper, and reports the first obstacle.
 */
#include "fuse_support.h"

#include "child_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::optional<std::string> fuse_unusable_reason() {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/fuse: ") + strerror(errno);
    close(fd);
    if (find_in_path("fusermount3").empty())
        return std::string("fusermount3 not found (Debian's fuse3)");
    return std::nullopt;
}
