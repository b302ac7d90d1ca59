#pragma once

#include "commands.h"
#include "config.h"
#include "log.h"
#include "owned_fd.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

struct daemon_state;

// The control socket: the listening socket clients connect to (made by the daemon, or handed
// over by the init system that started it), and who is at the other end of a connection (the
// connection itself: connection.h).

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
};

struct socket_handover {
    handover_source source = handover_source::none;
    int fd = -1;
    handover_problem problem = handover_problem::none;
    const char* value = nullptr;
};

// A descriptor number as the environment gives it: decimal digits only, 0 to INT_MAX. Pure.
std::optional<int> parse_descriptor(std::string_view text);

// The variables by which init hands a socket over, as found; null when unset.
struct handover_environment {
    const char* listen_pid = nullptr;
    const char* listen_fds = nullptr;
    const char* android_socket = nullptr; // ANDROID_SOCKET_quelvark
};

// The socket that `env` hands over to process `pid`, as far as the variables tell: systemd's
// when LISTEN_PID names `pid` and LISTEN_FDS is not 0, else Android init's. The descriptor
// itself is not looked at. Pure.
socket_handover handover_from(const handover_environment& env, long pid);

// Takes the handed-over socket, if there is one, from the environment of process `pid` (the
// daemon's own), and unsets systemd's variables so that they are not read twice. A socket that
// passes is made close-on-exec and blocking, as the daemon's own socket is.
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

// Who is at the other end of a connection, as the connection holds it from its accept to its
// end: what requests are judged by, the credentials the socket recorded of the connector at
// connect (SO_PEERCRED), and until the connector's process has been learnt, a pidfd of that
// process where one must be taken at accept. A plain record, moved with its connection; what
// it holds is closed with it.
struct connection_peer {
    peer_identity identity;
    std::optional<ucred> cred = std::nullopt;
    owned_fd pidfd;
    bool process_learnt = false;
};

// Whether a connected UNIX socket gives a pidfd of its peer (SO_PEERPIDFD, Linux 6.5): asked
// once at start-up of a socket pair of the daemon's own.
bool socket_gives_peer_pidfd();

// Reads who is at the other end of connected UNIX socket `fd`, as `config`'s policy needs it:
// under the open policy nothing is read and the peer is left unchecked; under the owner policy
// its uid, and whether it is an administrator (uid 0, or the admin group as its group or one of
// its supplementary groups). A peer whose credentials cannot be read is no administrator and
// owns no process. Where the socket gives no pidfd of its peer and the peer's process will be
// looked at, a pidfd of the process that has the pid the socket recorded is opened now, before
// that pid can have passed to another process.
connection_peer identify_peer(int fd, const daemon_config& config);

// Whether this process's /proc shows pid namespaces (the NSpid field of its own status): the
// daemon tells clients in other namespaces apart only then.
bool pid_namespaces_visible();

// Learns the peer's process, at the first request that names a process by pid. The process is
// the connector itself, held by a pidfd (the socket's, or the one opened at accept), never a
// number that another process may have taken since: its /proc status is read under the pid the
// socket recorded, and believed only when the pidfd shows the process still alive after that
// read and the status's effective uid and gid are the socket's. Then its NSpid tells whether it
// lives in the daemon's pid namespace (one entry), and its real uid is judged beside the
// socket's uid. A peer that fails owns no process and lives in no namespace but its own. When
// the daemon has no descriptor for the look, the peer is marked so and learnt again at its next
// TAG or UNTAG. With the namespace check off, every peer is local.
void learn_peer_process(int fd, const daemon_config& config, connection_peer& peer);

// The peer's pid, and its uid where the policy has not read it, as the socket recorded them at
// connect: for the log's line of who asked for an action. The credentials are read from the
// socket only where identify_peer did not read them.
void learn_peer_credentials(int fd, connection_peer& peer);

// The peer's effective uid as the socket recorded it at connect, read once; nothing when it
// cannot be read. For the loop's bounds on connections per user.
std::optional<uid_t> peer_uid(int fd, connection_peer& peer);

// Whether the peer is root or in the admin group (as the owner policy judged it at accept, or
// read now), for the connections kept for administrators.
bool peer_is_administrator(int fd, const daemon_config& config, connection_peer& peer);
