// Preloaded into a daemon under test: setting a receive timeout on a listening socket fails
// with ENOPROTOOPT, as it might on a socket handed over by someone else. Every other call of
// setsockopt goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (level == SOL_SOCKET && name == SO_RCVTIMEO &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
        errno = ENOPROTOOPT;
        return -1;
    }
    int (*real)(int, int, int, const void*, socklen_t) =
        (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
    return real(fd, level, name, value, length);
}
