#pragma once

// UNIX sockets that a test makes for itself: stand-ins for a daemon, stale sockets, receivers
// of the daemon's notices. Made as the daemon makes its own (unix_socket.h), close-on-exec,
// with the process's umask.

#include <cstddef>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

// The address of the socket at `path`; aborts when it does not fit, a test's own mistake.
sockaddr_un unix_address_of(const std::string& path);

// A socket of `type` bound at `name`, a path or "@name" for an abstract one, not listening: a
// datagram receiver, or a stream socket left stale once closed. -1, errno set, on failure.
int bound_unix_socket(const std::string& name, int type);

// A stream socket listening at `path` with `backlog`; -1, errno set, on failure.
int listening_unix_socket(const std::string& path, int backlog = 8);

// Connections to the listener at `path`, non-blocking, until the next is refused with EAGAIN:
// its backlog full. Nothing, errno set and none left open, when a connect fails otherwise or
// the backlog still has room after BACKLOG_FILL_MAX (ENOSPC).
inline constexpr size_t BACKLOG_FILL_MAX = 64;
std::optional<std::vector<int>> fill_backlog(const std::string& path);
