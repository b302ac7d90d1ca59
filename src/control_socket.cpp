#include "control_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The socket file's mode, 0666, comes from the umask that bind applies: nothing is changed by
// path afterwards, where a link swapped in meanwhile would be followed.
constexpr mode_t SOCKET_UMASK = 0111;

enum class probe_result { live, not_live, failed };

// Whether something accepts connections at `addr`. A full backlog (EAGAIN) is a live daemon
// too; a refused connection is a stale socket left by a daemon that has gone. A probe that
// cannot be made says nothing either way.
probe_result probe_socket(const sockaddr_un& addr) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return probe_result::failed;
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                errno == EAGAIN;
    close(probe);
    return live ? probe_result::live : probe_result::not_live;
}

int fail(socket_failure& failure, const char* call, int fd, int err) {
    failure = {call, err};
    if (fd >= 0) close(fd);
    return -1;
}
} // namespace

int open_control_socket(const char* path, socket_failure& failure) {
    // A path that does not fit the address whole would bind some other path, and an empty one
    // binds none: refuse both before anything at any path is touched.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len == 0) return fail(failure, "bind", -1, ENOENT);
    if (len >= sizeof addr.sun_path) return fail(failure, "bind", -1, ENAMETOOLONG);
    memcpy(addr.sun_path, path, len);

    // The probe comes before the daemon's own socket, so that it never needs a descriptor more
    // than the daemon will use once it runs.
    switch (probe_socket(addr)) {
    case probe_result::live:
        return fail(failure, "bind", -1, EADDRINUSE);
    case probe_result::failed:
        return fail(failure, "socket", -1, errno);
    case probe_result::not_live:
        break;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(failure, "socket", -1, errno);
    unlink(path);
    mode_t umask_before = umask(SOCKET_UMASK);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int bind_errno = errno;
    umask(umask_before);
    if (bound < 0) return fail(failure, "bind", fd, bind_errno);
    if (listen(fd, LISTEN_BACKLOG) < 0) return fail(failure, "listen", fd, errno);
    return fd;
}

void close_control_socket(int fd, const char* path) {
    close(fd);
    unlink(path);
}
