#pragma once

#include "config.h"
#include "log.h"
#include "unix_socket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

struct daemon_state;

// The control socket: the listening socket clients connect to (made by the daemon, or handed
// over by the init system that started it). A connection: connection.h; who is at its other
// end: peer_access.h.

inline constexpr int LISTEN_BACKLOG = 8; // clients beyond it wait in connect or are refused

// Creates the socket at `path` with mode 0666, replacing a stale socket or any other file there,
// but never a daemon that still accepts connections at it, nor anything at all when that
// cannot be found out. Returns the listening descriptor, or -1 with `failure` filled in
// ("socket", "bind" or "listen").
int open_control_socket(const char* path, socket_failure& failure);

// Closes the listening socket and removes its path.
void close_control_socket(int fd, const char* path);

// A listening socket that the init system made for the daemon and handed over when it started
// it: systemd's way (LISTEN_PID naming this process and LISTEN_FDS=1: descriptor 3) or Android
// init's (ANDROID_SOCKET_quelvark holding the descriptor's number). The daemon then listens on
// that socket and leaves its path alone: it neither makes nor removes the socket, which
// belongs to init.
enum class handover_source : unsigned char { none, systemd, android_init };

enum class handover_problem : unsigned char {
    none,
    socket_count,     // systemd handed over more than one socket: LISTEN_FDS is in `value`
    not_a_descriptor, // ANDROID_SOCKET_quelvark is not a descriptor number: it is in `value`
    not_listening,    // `fd` is not a listening UNIX stream socket
    names_count,      // LISTEN_FDNAMES names another count of descriptors than LISTEN_FDS
};

// With LISTEN_FDNAMES systemd also hands back what the daemon kept in its file descriptor store
// (notify.h): each queued TAG's or UNTAG's pidfd, named "action-<sequence>" after the action
// (queue_state.h). The socket is the one descriptor of another name (its socket unit's, or
// whatever FileDescriptorName= gives it); a name of that form the daemon did not give is
// closed.
inline constexpr std::string_view ACTION_FDNAME_PREFIX = "action-";
inline constexpr size_t FDSTORE_MAX = 64; // FileDescriptorStoreMax= of the unit: QUEUE_LEN
inline constexpr size_t HANDOVER_MAX_FDS = 1 + FDSTORE_MAX;

// A descriptor handed back from the store: a queued action's pidfd, or, where its name is none
// the daemon gives, one to close unused.
struct stored_descriptor {
    int fd = -1;
    std::optional<uint64_t> sequence; // the action's; none: not the daemon's
};

struct socket_handover {
    handover_source source = handover_source::none;
    int fd = -1;
    handover_problem problem = handover_problem::none;
    const char* value = nullptr;
    std::array<stored_descriptor, HANDOVER_MAX_FDS> stored = {};
    size_t stored_count = 0;
};

// The names of LISTEN_FDNAMES ("a:b:c") into `names`: their count, or nothing when it is not
// `count` or more than `names` holds. Pure.
std::optional<size_t> split_fdnames(std::string_view text, size_t count,
                                    std::span<std::string_view> names);

// The action sequence a descriptor name "action-<decimal>" gives; nothing for any other. Pure.
std::optional<uint64_t> action_fdname_sequence(std::string_view name);

// A descriptor number as the environment gives it: decimal digits only, 0 to INT_MAX. Pure.
std::optional<int> parse_descriptor(std::string_view text);

// The variables by which init hands a socket over, as found; null when unset.
struct handover_environment {
    const char* listen_pid = nullptr;
    const char* listen_fds = nullptr;
    const char* android_socket = nullptr; // ANDROID_SOCKET_quelvark
    const char* listen_fdnames = nullptr;
};

// The socket that `env` hands over to process `pid`, as far as the variables tell: systemd's
// when LISTEN_PID names `pid` and LISTEN_FDS is not 0, else Android init's. Without
// LISTEN_FDNAMES systemd's is descriptor 3, the only one; with it, the one whose name is no
// action's (none: the daemon makes its own), the others stored descriptors. The descriptors
// themselves are not looked at. Pure.
socket_handover handover_from(const handover_environment& env, long pid);

// Takes the handed-over socket, if there is one, from the environment of process `pid` (the
// daemon's own), and unsets systemd's variables so that they are not read twice. A socket that
// passes is made close-on-exec and blocking, as the daemon's own socket is; so are the stored
// pidfds, and a stored descriptor of a name the daemon does not give is closed.
socket_handover take_handed_over_socket(long pid);

// The path a listening socket is bound to, for the log: its file-system path, "@name" for an
// abstract one, or "(unnamed)".
struct socket_path_text {
    char text[sizeof(sockaddr_un::sun_path) + 2];
};
socket_path_text bound_path(int fd);

// The socket to listen on: the one init handed over, or the daemon's own at the configured
// path; logs where it listens. -1, with the failure printed, when there is none.
int listening_socket(const daemon_config& config, const socket_handover& handover, daemon_log& log);
