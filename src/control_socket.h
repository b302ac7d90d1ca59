#pragma once

// The listening UNIX stream socket that clients connect to.

inline constexpr int LISTEN_BACKLOG = 8; // clients beyond it wait in connect or are refused

// Why the socket could not be made: the system call that failed and its errno, for the caller
// to report as perror would.
struct socket_failure {
    const char* call = nullptr;
    int err = 0;
};

// Creates the socket at `path` with mode 0666, replacing a stale socket or any other file there,
// but never a daemon that still accepts connections at it, nor anything at all when that
// cannot be found out. Returns the listening descriptor, or -1 with `failure` filled in
// ("socket", "bind" or "listen").
int open_control_socket(const char* path, socket_failure& failure);

// Closes the listening socket and removes its path.
void close_control_socket(int fd, const char* path);
