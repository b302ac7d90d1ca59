#include "test_sockets.h"

#include "unix_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <unistd.h>

sockaddr_un unix_address_of(const std::string& path) {
    sockaddr_un addr;
    if (unix_address(path, addr) != 0) abort();
    return addr;
}

int bound_unix_socket(const std::string& name, int type) {
    sockaddr_un addr;
    if (int err = unix_address(name, addr)) {
        errno = err;
        return -1;
    }
    socklen_t length = sizeof addr;
    if (name.front() == '@') {
        // Abstract: the name is counted, not terminated, and begins with a NUL.
        addr.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int listening_unix_socket(const std::string& path, int backlog) {
    sockaddr_un addr;
    if (int err = unix_address(path, addr)) {
        errno = err;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socket_failure failure;
    if (!bind_listening(fd, addr, std::nullopt, backlog, failure)) {
        close(fd);
        errno = failure.err;
        return -1;
    }
    return fd;
}
