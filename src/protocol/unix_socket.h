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

// Sends `bytes` on `socket_fd` (to `to`, `to_length` long, when given: a datagram socket not
// connected) with the descriptor `fd` attached by SCM_RIGHTS, in one sendmsg with `flags`. The
// descriptor travels with the first byte sent: a send that fails sends neither. Header only,
// as unix_address.
inline ssize_t send_with_descriptor(int socket_fd, std::string_view bytes, int fd, int flags,
                                    const sockaddr_un* to = nullptr, socklen_t to_length = 0) {
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_un*>(to);
    msg.msg_namelen = to_length;
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&msg);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    return sendmsg(socket_fd, &msg, flags);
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
