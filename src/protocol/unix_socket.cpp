/*
 * Turns a caller's stream socket into a listener, and tests an address for one by connecting a
 * throwaway socket; the two share no state.
 */
#include "unix_socket.h"

#include <cerrno>
#include <unistd.h>

bool bind_listening(int fd, const sockaddr_un& addr, std::optional<mode_t> bind_umask, int backlog,
                    socket_failure& failure) {
    mode_t umask_before = bind_umask ? umask(*bind_umask) : 0;
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int bind_errno = errno;
    // The umask is process-wide, so it is put back before a failed bind can return.
    if (bind_umask) umask(umask_before);
    if (bound < 0) {
        failure = {"bind", bind_errno};
        return false;
    }
    if (listen(fd, backlog) < 0) {
        failure = {"listen", errno};
        return false;
    }
    return true;
}

socket_probe probe_socket(const sockaddr_un& addr) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return socket_probe::failed;
    // The probe is non-blocking, so a full backlog gives EAGAIN at once instead of a wait.
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                errno == EAGAIN;
    close(probe);
    return live ? socket_probe::live : socket_probe::not_live;
}
