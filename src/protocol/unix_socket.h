#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

// UNIX socket addresses and listening sockets, as the daemon, libquelvark, the simulator, the
// tests and the tools make them. Neither allocates.

// `path` as a socket address: 0, or ENOENT for an empty path (it binds and reaches none) and
// ENAMETOOLONG for one that does not fit whole with its NUL (it would name some other path).
// Header only: libquelvark takes it without the rest. Pure.
inline int unix_address(std::string_view path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty()) return ENOENT;
    if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    memcpy(addr.sun_path, path.data(), path.size());
    return 0;
}

// Why a socket could not be made: the system call that failed and its errno, for the caller to
// report as perror would.
struct socket_failure {
    const char* call = nullptr;
    int err = 0;
};

// Binds the stream socket `fd` to `addr` and listens with `backlog`. The file's mode comes
// from the umask at bind: `bind_umask`, when given, is in force for the bind alone (nothing is
// changed by path afterwards, where a link swapped in meanwhile would be followed). False, with
// `failure` ("bind" or "listen"), when it cannot; `fd` stays the caller's either way.
bool bind_listening(int fd, const sockaddr_un& addr, std::optional<mode_t> bind_umask, int backlog,
                    socket_failure& failure);

// Whether something accepts connections at `addr`: a connection made, or refused for a full
// backlog (EAGAIN), is a live listener; a refused one is a stale socket whose listener has gone.
// A probe that cannot be made (no descriptor for it) says nothing either way: errno tells why.
enum class socket_probe { live, not_live, failed };
socket_probe probe_socket(const sockaddr_un& addr);
