#pragma once

// The listening UNIX stream socket that clients connect to.

inline constexpr int LISTEN_BACKLOG = 8; // clients beyond it wait in connect or are refused

// Creates the socket at `path` with mode 0666, replacing a stale socket or any other file there,
// but never a daemon that still accepts connections at it. Returns the listening descriptor,
// or -1 after reporting the failing call with perror ("socket", "bind", "listen").
int open_control_socket(const char* path);

// Closes the listening socket and removes its path.
void close_control_socket(int fd, const char* path);
