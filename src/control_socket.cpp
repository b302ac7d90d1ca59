#include "control.h"

#include "field_scanner.h"
#include "unix_socket.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The umask for the bind, which gives the socket file its mode, 0666.
constexpr mode_t SOCKET_UMASK = 0111;

int fail(socket_failure& failure, const char* call, int fd, int err) {
    failure = {call, err};
    if (fd >= 0) close(fd);
    return -1;
}
} // namespace

int open_control_socket(const char* path, socket_failure& failure) {
    sockaddr_un addr;
    if (int err = unix_address(path, addr)) return fail(failure, "bind", -1, err);

    // The probe comes before the daemon's own socket, so that it never needs a descriptor more
    // than the daemon will use once it runs.
    switch (probe_socket(addr)) {
    case socket_probe::live:
        return fail(failure, "bind", -1, EADDRINUSE);
    case socket_probe::failed:
        return fail(failure, "socket", -1, errno);
    case socket_probe::not_live:
        break;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(failure, "socket", -1, errno);
    unlink(path);
    if (!bind_listening(fd, addr, SOCKET_UMASK, LISTEN_BACKLOG, failure)) {
        close(fd);
        return -1;
    }
    return fd;
}

void close_control_socket(int fd, const char* path) {
    close(fd);
    unlink(path);
}

namespace {
// The first descriptor systemd hands over; the next ones follow it.
constexpr int SYSTEMD_FIRST_FD = 3;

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

// systemd's descriptors 3.. told apart by their names.
socket_handover named_descriptors(socket_handover handover, int count,
                                  const handover_environment& env) {
    std::array<std::string_view, HANDOVER_MAX_FDS> names;
    if (!split_fdnames(env.listen_fdnames, static_cast<size_t>(count), names))
        return {handover.source, -1, handover_problem::names_count, env.listen_fds};
    handover.fd = -1;
    for (int i = 0; i < count; ++i) {
        int fd = SYSTEMD_FIRST_FD + i;
        if (names[i].starts_with(ACTION_FDNAME_PREFIX)) {
            handover.stored[handover.stored_count++] = {fd, action_fdname_sequence(names[i])};
            continue;
        }
        if (handover.fd >= 0)
            return {handover.source, -1, handover_problem::socket_count, env.listen_fds};
        handover.fd = fd;
    }
    if (handover.fd < 0) handover.source = handover_source::none;
    return handover;
}

// systemd's variables, when they name process `pid`.
socket_handover from_systemd(const handover_environment& env, long pid) {
    socket_handover handover;
    std::optional<int> for_pid = env.listen_pid ? parse_descriptor(env.listen_pid) : std::nullopt;
    if (for_pid && *for_pid == pid && env.listen_fds) {
        std::optional<int> count = parse_descriptor(env.listen_fds);
        if (count != 0) {
            handover.source = handover_source::systemd;
            handover.fd = SYSTEMD_FIRST_FD;
            if (count && env.listen_fdnames) return named_descriptors(handover, *count, env);
            if (count != 1)
                handover = {handover.source, -1, handover_problem::socket_count, env.listen_fds};
        }
    }
    return handover;
}

socket_handover from_android_init(const char* number) {
    if (!number) return {};
    std::optional<int> fd = parse_descriptor(number);
    if (!fd) return {handover_source::android_init, -1, handover_problem::not_a_descriptor, number};
    return {handover_source::android_init, *fd, handover_problem::none, nullptr};
}
} // namespace

std::optional<int> parse_descriptor(std::string_view text) {
    return whole_number<int>(text);
}

std::optional<size_t> split_fdnames(std::string_view text, size_t count,
                                    std::span<std::string_view> names) {
    if (count == 0 || count > names.size()) return std::nullopt;
    size_t found = 0;
    for (;;) {
        size_t colon = text.find(':');
        if (found == count) return std::nullopt;
        names[found++] = text.substr(0, colon);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (found != count) return std::nullopt;
    return found;
}

std::optional<uint64_t> action_fdname_sequence(std::string_view name) {
    if (!name.starts_with(ACTION_FDNAME_PREFIX)) return std::nullopt;
    name.remove_prefix(ACTION_FDNAME_PREFIX.size());
    return whole_number<uint64_t>(name);
}

socket_handover handover_from(const handover_environment& env, long pid) {
    socket_handover handover = from_systemd(env, pid);
    if (handover.source == handover_source::none) {
        socket_handover android = from_android_init(env.android_socket);
        handover.source = android.source;
        handover.fd = android.fd;
        handover.problem = android.problem;
        handover.value = android.value;
    }
    return handover;
}

namespace {
// Keeps the stored pidfds (close-on-exec), closes what no action of the daemon's was named for.
void take_stored_descriptors(socket_handover& handover) {
    size_t kept = 0;
    for (size_t i = 0; i < handover.stored_count; ++i) {
        stored_descriptor& stored = handover.stored[i];
        if (!stored.sequence) {
            close(stored.fd);
            continue;
        }
        fcntl(stored.fd, F_SETFD, FD_CLOEXEC);
        handover.stored[kept++] = stored;
    }
    handover.stored_count = kept;
}
} // namespace

socket_handover take_handed_over_socket(long pid) {
    socket_handover handover =
        handover_from({getenv("LISTEN_PID"), getenv("LISTEN_FDS"),
                       getenv("ANDROID_SOCKET_quelvark"), getenv("LISTEN_FDNAMES")},
                      pid);
    take_stored_descriptors(handover);
    // systemd's variables are unset whether or not they named this process.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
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
    socket_path_text path{};
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    constexpr socklen_t name_at = offsetof(sockaddr_un, sun_path);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || len <= name_at) {
        strcpy(path.text, "(unnamed)");
    } else if (addr.sun_path[0] == '\0') {
        path.text[0] = '@';
        memcpy(path.text + 1, addr.sun_path + 1, len - name_at - 1);
    } else {
        memcpy(path.text, addr.sun_path, strnlen(addr.sun_path, len - name_at));
    }
    return path;
}

int listening_socket(const daemon_config& config, const socket_handover& handover,
                     daemon_log& log) {
    // The name init goes by in messages.
    const char* from = handover.source == handover_source::systemd ? "systemd" : "init";
    switch (handover.problem) {
    case handover_problem::socket_count:
        log_unstamped(log, log_priority::error, log_event::HANDOVER_SOCKET_COUNT, from,
                      handover.value);
        return -1;
    case handover_problem::not_a_descriptor:
        log_unstamped(log, log_priority::error, log_event::HANDOVER_NOT_A_DESCRIPTOR,
                      handover.value);
        return -1;
    case handover_problem::not_listening:
        log_unstamped(log, log_priority::error, log_event::HANDOVER_NOT_LISTENING, handover.fd,
                      from);
        return -1;
    case handover_problem::names_count:
        log_unstamped(log, log_priority::error, log_event::HANDOVER_NAMES_COUNT, handover.value);
        return -1;
    case handover_problem::none:
        break;
    }
    if (handover.source != handover_source::none) {
        log_line(log, log_priority::info, log_event::LISTENING, bound_path(handover.fd).text);
        return handover.fd;
    }
    socket_failure failure;
    int listen_fd = open_control_socket(config.sock_path, failure);
    if (listen_fd < 0) {
        log_call_failed(log, log_priority::error, failure.call, failure.err);
        if (std::string_view(failure.call) == "bind")
            log_unstamped(log, log_priority::error, log_event::SOCKET_PATH_UNUSABLE,
                          config.sock_path);
        return -1;
    }
    log_line(log, log_priority::info, log_event::LISTENING, config.sock_path);
    return listen_fd;
}
