// Preloaded into a daemon under test: the first socket the process makes cannot be made
// (EMFILE), as when descriptors run out at that moment; every later one is made.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int made = 0;
    if (made++ == 0) {
        errno = EMFILE;
        return -1;
    }
    int (*real)(int, int, int) = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
