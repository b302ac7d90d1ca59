#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <sys/un.h>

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

// The name init gives the handing-over source in messages: "systemd" or "init".
const char* handover_source_name(handover_source source);

// A descriptor number as the environment gives it: decimal digits only, 0 to INT_MAX. Pure.
std::optional<int> parse_descriptor(std::string_view text);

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
