/*
 * Finds a listening UNIX stream socket that the process inherited, by way of environment
 * variables, and readies it for use. systemd's variables come first; Android's is read only when
 * they yield no source, so a systemd problem is returned rather than passed over. The descriptor's
 * flags are changed only once it has proved to be such a socket. A separate helper turns a
 * socket's bound address into text.
 */
#include "socket_handover.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

namespace {
// The first descriptor systemd hands over; the next ones follow it.
constexpr int SYSTEMD_FIRST_FD = 3;

// getsockopt writes the result's size back into len, so len is set again before each call. A
// descriptor that is closed or no socket fails the first call.
bool is_listening_unix_stream(int fd) {
    int domain = 0, type = 0, listening = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return false;
    len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    len = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1;
}

// systemd's variables, when they name this process; they are unset in any case.
socket_handover from_systemd(long pid) {
    const char* listen_pid = getenv("LISTEN_PID");
    const char* listen_fds = getenv("LISTEN_FDS");
    socket_handover handover;
    std::optional<int> for_pid = listen_pid ? parse_descriptor(listen_pid) : std::nullopt;
    if (for_pid && *for_pid == pid && listen_fds) {
        std::optional<int> count = parse_descriptor(listen_fds);
        // Text that is no number gives nullopt, which differs from both 0 and 1, so LISTEN_FDS=abc
        // ends as socket_count just as 2 does. With 0 the source stays none and Android's variable
        // gets its turn.
        if (count != 0) {
            handover.source = handover_source::systemd;
            handover.fd = SYSTEMD_FIRST_FD;
            if (count != 1)
                handover = {handover.source, -1, handover_problem::socket_count, listen_fds};
        }
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return handover;
}

socket_handover from_android_init() {
    const char* number = getenv("ANDROID_SOCKET_quelvark");
    if (!number) return {};
    std::optional<int> fd = parse_descriptor(number);
    if (!fd) return {handover_source::android_init, -1, handover_problem::not_a_descriptor, number};
    return {handover_source::android_init, *fd, handover_problem::none, nullptr};
}
} // namespace

const char* handover_source_name(handover_source source) {
    return source == handover_source::systemd ? "systemd" : "init";
}

std::optional<int> parse_descriptor(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a minus sign, so "-0" needs its own refusal. It stops at the first
    // non-digit, so "3x" fails the end check, and 2147483648 sets error.
    if (text.empty() || text[0] == '-' || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

socket_handover take_handed_over_socket(long pid) {
    socket_handover handover = from_systemd(pid);
    if (handover.source == handover_source::none) handover = from_android_init();
    if (handover.problem != handover_problem::none || handover.source == handover_source::none)
        return handover;
    if (!is_listening_unix_stream(handover.fd)) {
        handover.problem = handover_problem::not_listening;
        return handover;
    }
    fcntl(handover.fd, F_SETFD, FD_CLOEXEC);
    fcntl(handover.fd, F_SETFL, fcntl(handover.fd, F_GETFL) & ~O_NONBLOCK);
    return handover;
}

socket_path_text bound_path(int fd) {
    // Zero-filled, so the copies below need no terminator of their own; the two bytes beyond
    // sun_path's size leave room for '@' and the final NUL.
    socket_path_text path{};
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    constexpr socklen_t name_at = offsetof(sockaddr_un, sun_path);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || len <= name_at) {
        strcpy(path.text, "(unnamed)");
    } else if (addr.sun_path[0] == '\0') {
        path.text[0] = '@';
        // An abstract name is measured by len, not by a NUL: with sun_path at offset 2 and len 7,
        // four bytes follow the leading NUL.
        memcpy(path.text + 1, addr.sun_path + 1, len - name_at - 1);
    } else {
        memcpy(path.text, addr.sun_path, strnlen(addr.sun_path, len - name_at));
    }
    return path;
}
