/*
 * Makes the UNIX sockets that tests use as servers, receivers and clients. Both public makers go
 * through make_socket, where a backlog selects a listening socket and its absence a plain bind.
 * Descriptors returned belong to the caller.
 */
#include "test_sockets.h"

#include "unix_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace {
// A socket of `type` bound at `name` and, given a backlog, listening; -1, errno set, on failure.
int make_socket(const std::string& name, int type, std::optional<int> backlog) {
    sockaddr_un addr;
    if (int err = unix_address(name, addr)) {
        errno = err;
        return -1;
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socket_failure failure;
    bool made = false;
    if (backlog) {
        made = bind_listening(fd, addr, std::nullopt, *backlog, failure);
    } else {
        socklen_t length = sizeof addr;
        if (name.front() == '@') {
            // Abstract: the name is counted, not terminated, and begins with a NUL.
            addr.sun_path[0] = '\0';
            // name.size() counts the '@' whose place the NUL took: "@ab" adds 3 bytes. The full
            // structure size would make the trailing bytes part of the name.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        }
        made = bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
        failure.err = errno;
    }
    if (!made) {
        close(fd);
        // Restored because close may change errno.
        errno = failure.err;
        return -1;
    }
    return fd;
}
} // namespace

sockaddr_un unix_address_of(const std::string& path) {
    sockaddr_un addr;
    // unix_address returns an errno value, 0 meaning that addr is filled in.
    if (unix_address(path, addr) != 0) abort();
    return addr;
}

int bound_unix_socket(const std::string& name, int type) {
    return make_socket(name, type, std::nullopt);
}

int listening_unix_socket(const std::string& path, int backlog) {
    return make_socket(path, SOCK_STREAM, backlog);
}

std::optional<std::vector<int>> fill_backlog(const std::string& path) {
    const sockaddr_un addr = unix_address_of(path);
    std::vector<int> waiting;
    int err = 0;
    for (;;) {
        // Non-blocking, so that a full backlog fails connect with EAGAIN instead of making it
        // wait.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            break;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            err = errno;
            close(fd);
            break;
        }
        waiting.push_back(fd);
        // Stops right after the 64th connection, without trying whether a 65th would be refused.
        if (waiting.size() == BACKLOG_FILL_MAX) {
            err = ENOSPC;
            break;
        }
    }
    // Only EAGAIN proves the backlog full; the caller then closes the sockets.
    if (err == EAGAIN) return waiting;
    for (int fd : waiting)
        close(fd);
    errno = err;
    return std::nullopt;
}
