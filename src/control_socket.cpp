#include "control_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Whether something accepts connections at `addr`. A full backlog (EAGAIN) is a live daemon
// too; a refused connection is a stale socket left by a daemon that has gone.
bool is_live_socket(const sockaddr_un& addr) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                errno == EAGAIN;
    close(probe);
    return live;
}

int fail(socket_failure& failure, const char* call, int fd, int err) {
    failure = {call, err};
    if (fd >= 0) close(fd);
    return -1;
}
} // namespace

int open_control_socket(const char* path, socket_failure& failure) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(failure, "socket", -1, errno);

    // A path that does not fit the address whole would bind some other path, and an empty one
    // binds none: refuse both before anything at any path is touched.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len == 0) return fail(failure, "bind", fd, ENOENT);
    if (len >= sizeof addr.sun_path) return fail(failure, "bind", fd, ENAMETOOLONG);
    memcpy(addr.sun_path, path, len);

    if (is_live_socket(addr)) return fail(failure, "bind", fd, EADDRINUSE);
    unlink(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
        return fail(failure, "bind", fd, errno);
    if (listen(fd, LISTEN_BACKLOG) < 0) return fail(failure, "listen", fd, errno);
    chmod(path, 0666);
    return fd;
}

void close_control_socket(int fd, const char* path) {
    close(fd);
    unlink(path);
}
