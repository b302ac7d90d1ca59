// The daemon's listening socket at start-up: the one init hands over, or its own at a path.
//
// The first byte picks the scene. Handed over: systemd's variables (LISTEN_PID this process's
// pid or a text of the input's, LISTEN_FDS a text of the input's) or Android init's
// (ANDROID_SOCKET_quelvark the descriptor's number or a text of the input's), naming a listening
// UNIX stream socket (bound to a path, to an abstract name, or to one the kernel picked), a stream
// socket that does not listen, a datagram socket, a regular file or no descriptor at all. Its own:
// a path whose name and length come from the input (long enough to pass the address's limit), where
// nothing, a regular file, a directory, a stale socket, a live one or a symbolic link is found.
//
// Checks beyond the sanitizers: a socket given is a listening UNIX stream socket, close-on-exec
// and blocking, and a handed-over one is the descriptor handed over; systemd's variables are
// gone after the take-over; a path that does not fit is refused and nothing is touched; a live
// socket and a directory are never removed, and anything else at the path is replaced by the
// daemon's socket, which clients then reach; a link is removed, never followed (its target is
// kept); closing the socket removes its path; and no descriptor is left open.

#include "config.h"
#include "control.h"
#include "fuzz_support.h"
#include "log.h"
#include "log_capture.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Where systemd puts the first socket it hands over, and the number Android init's is given
// here: above the low descriptors, which the leak check watches.
constexpr int SYSTEMD_FD = 3;
constexpr int ANDROID_FD = 100;

enum class scene : uint8_t { systemd, android_init, own_path, KINDS };
enum class handed : uint8_t {
    listening,
    listening_abstract,
    listening_autobound,
    not_listening,
    datagram,
    regular_file,
    nothing,
    KINDS
};
enum class at_path : uint8_t {
    nothing,
    regular_file,
    directory,
    stale_socket,
    live_socket,
    symlink,
    KINDS
};

// One of the kinds of enum `E`, from the input.
template <typename E>
E pick(FuzzedDataProvider& input) {
    return static_cast<E>(
        input.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(E::KINDS) - 1));
}

sockaddr_un address_of(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    return addr;
}

// A UNIX socket of `type` bound to `path` (empty: to none; starting with '@': abstract, and "@"
// a name the kernel picks), listening when asked. Aborts when it cannot be made.
int unix_socket(int type, const std::string& path, bool listening) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    if (!path.empty()) {
        sockaddr_un addr = address_of(path.c_str());
        socklen_t len = sizeof addr;
        if (path[0] == '@') {
            addr.sun_path[0] = '\0';
            // "@" alone: a name the kernel picks (autobind).
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                         (path.size() == 1 ? 0 : path.size()));
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) fail("bind");
    }
    if (listening && listen(fd, 4) != 0) fail("listen");
    return fd;
}

bool connects_to(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(path);
    bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected;
}

NO_COVERAGE_FEEDBACK void check_listening_socket(int fd) {
    int domain = 0, type = 0, listening = 0;
    socklen_t len = sizeof domain;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    len = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    if (domain != AF_UNIX || type != SOCK_STREAM || listening != 1)
        fail("the socket given is no listening UNIX stream socket");
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) fail("the socket given is not close-on-exec");
    if (fcntl(fd, F_GETFL) & O_NONBLOCK) fail("the socket given does not block");
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

struct stat_result {
    bool exists;
    mode_t type;
};
stat_result lstat_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {false, 0};
    return {true, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

// The scratch directory's socket paths, and a file that a link points at.
const std::string& socket_dir() {
    static const std::string dir = [] {
        std::string made = scratch_dir() + "/sockets";
        if (mkdir(made.c_str(), 0700) != 0) fail("mkdir");
        return made;
    }();
    return dir;
}

void handed_over(FuzzedDataProvider& input, scene from) {
    const bool systemd = from == scene::systemd;
    const int at = systemd ? SYSTEMD_FD : ANDROID_FD;
    if (systemd && is_open(SYSTEMD_FD)) return; // the run's own descriptor: not ours to replace
    const handed kind = pick<handed>(input);
    const std::string socket_path = socket_dir() + "/handed";
    int fd = -1;
    switch (kind) {
    case handed::listening:
        fd = unix_socket(SOCK_STREAM, socket_path, true);
        break;
    case handed::listening_abstract:
        fd = unix_socket(SOCK_STREAM, "@quelvark-fuzz-" + std::to_string(getpid()), true);
        break;
    case handed::listening_autobound:
        fd = unix_socket(SOCK_STREAM, "@", true);
        break;
    case handed::not_listening:
        fd = unix_socket(SOCK_STREAM, socket_path, false);
        break;
    case handed::datagram:
        fd = unix_socket(SOCK_DGRAM, socket_path, false);
        break;
    case handed::regular_file:
        fd = open((socket_dir() + "/file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        break;
    case handed::nothing:
    case handed::KINDS:
        break;
    }
    if (fd >= 0 && fd != at) {
        if (dup2(fd, at) != at) fail("dup2");
        close(fd);
    }
    // Each variable is the one init would set, or a text of the input's: systemd's pid (which
    // no input could guess) and count apart, so that a wrong count meets the right pid.
    fixed_text<64> first, second;
    const bool first_exact = input.ConsumeBool();
    const bool second_exact = systemd && input.ConsumeBool();
    if (!first_exact)
        consume_random_length_text(input, 24, first);
    else if (systemd)
        first << static_cast<long>(getpid());
    else
        first << at;
    if (second_exact)
        second << '1';
    else if (systemd)
        consume_random_length_text(input, 24, second);
    const bool exact = first_exact && (second_exact || !systemd);
    if (systemd) {
        setenv("LISTEN_PID", first.c_str(), 1);
        setenv("LISTEN_FDS", second.c_str(), 1);
        setenv("LISTEN_FDNAMES", "quelvark", 1);
    } else {
        setenv("ANDROID_SOCKET_quelvark", first.c_str(), 1);
    }

    daemon_config config;
    config.sock_path = "/nonexistent/quelvark-fuzz/never.sock"; // used only when none is handed
    daemon_log log;
    int given;
    socket_handover handover;
    {
        log_capture quiet(log);
        handover = take_handed_over_socket(getpid());
        given = listening_socket(config, handover, log);
    }
    if (getenv("LISTEN_PID") || getenv("LISTEN_FDS") || getenv("LISTEN_FDNAMES"))
        fail("systemd's variables were left after the take-over");
    unsetenv("ANDROID_SOCKET_quelvark");

    const bool listening = kind == handed::listening || kind == handed::listening_abstract ||
                           kind == handed::listening_autobound;
    if (given >= 0) {
        check_listening_socket(given);
        if (handover.source == handover_source::none) fail("a socket made with none handed over");
        if (given != handover.fd) fail("the socket given is not the one handed over");
        if (!listening) fail("a descriptor that is no listening socket was taken");
    } else if (exact && listening) {
        fprintf(stderr, "source %d, problem %d, descriptor %d\n", static_cast<int>(handover.source),
                static_cast<int>(handover.problem), handover.fd);
        fail("the socket handed over exactly as init does was refused");
    }
    // Whatever became of it, the descriptor stays the harness's to close.
    if (is_open(at)) close(at);
    if (given >= 0 && given != at) fail("a descriptor other than the handed one was given");
    unlink(socket_path.c_str());
}

void own_socket(FuzzedDataProvider& input) {
    const at_path found = pick<at_path>(input);
    // A name of the input's bytes, but for '/' and NUL, long enough to pass the address's limit.
    fixed_text<128> name;
    consume_random_length_text(input, 110, name);
    for (char& c : std::span(name.data(), name.size()))
        if (c == '/' || c == '\0') c = '_';
    if (name.size() == 0 || name.view() == "." || name.view() == "..") name << "s";
    const std::string path = socket_dir() + "/" + name.c_str();
    const bool fits = path.size() < sizeof(sockaddr_un::sun_path);
    const std::string link_target = socket_dir() + "/target";

    int live = -1;
    switch (found) {
    case at_path::nothing:
        break;
    case at_path::regular_file:
        write_file(path, "not a socket");
        break;
    case at_path::directory:
        if (mkdir(path.c_str(), 0700) != 0) fail("mkdir");
        break;
    case at_path::stale_socket:
    case at_path::live_socket:
        if (!fits) break;
        live = unix_socket(SOCK_STREAM, path, true);
        if (found == at_path::stale_socket) {
            close(live);
            live = -1;
        }
        break;
    case at_path::symlink:
        write_file(link_target, "kept");
        make_symlink(path, link_target.c_str());
        break;
    case at_path::KINDS:
        break;
    }
    const stat_result before = lstat_of(path);
    const auto low_before = low_descriptors_open();

    daemon_config config;
    config.sock_path = path.c_str();
    daemon_log log;
    int given;
    {
        log_capture quiet(log);
        given = listening_socket(config, socket_handover{}, log);
    }
    const stat_result after = lstat_of(path);
    if (!fits) {
        if (given >= 0) fail("a path that does not fit the address was bound");
        if (after.exists != before.exists || after.type != before.type)
            fail("a path that does not fit was touched");
    } else if (live >= 0 || found == at_path::directory) {
        if (given >= 0) fail("a socket was made over a live socket or a directory");
        if (after.type != before.type) fail("a live socket or a directory was removed");
        if (live >= 0 && !connects_to(path.c_str())) fail("the live socket no longer answers");
    } else {
        if (given < 0) fail("no socket was made where nothing live stood");
        check_listening_socket(given);
        if (after.type != S_IFSOCK) fail("the path is not the daemon's socket");
        if (!connects_to(path.c_str())) fail("the daemon's socket is not reached at its path");
        if (found == at_path::symlink && lstat_of(link_target).type != S_IFREG)
            fail("the link was followed: its target was touched");
    }
    if (given >= 0) {
        close_control_socket(given, path.c_str());
        if (lstat_of(path).exists) fail("the socket's path was left after it was closed");
    }
    if (low_descriptors_open() != low_before) fail("a descriptor was left open");

    if (live >= 0) close(live);
    if (found == at_path::directory) rmdir(path.c_str());
    unlink(path.c_str());
    unlink(link_target.c_str());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const auto low_before = low_descriptors_open();
    const scene which = pick<scene>(input);
    if (which == scene::own_path)
        own_socket(input);
    else
        handed_over(input, which);
    if (low_descriptors_open() != low_before) fail("a descriptor was left open");
    if (is_open(ANDROID_FD)) fail("the handed-over descriptor was left open");
    return 0;
}
