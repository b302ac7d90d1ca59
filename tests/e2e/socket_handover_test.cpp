// The real daemon started as init systems start it, with its listening socket handed over
// (systemd-socket-activate, or the descriptor in ANDROID_SOCKET_quelvark as Android init
// passes it), and the start-up options that end it before it serves: --help, --version and
// access settings it refuses.

#include "build_settings.h"
#include "daemon_harness.h"
#include "test_sockets.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr int ANDROID_FD = 5; // where the test puts the socket init would have made

// A TCP socket listening on a port of the loopback the kernel picks; -1 on failure.
int listening_tcp_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

bool fs_exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

mode_t file_mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Handover : public DaemonTest {
  protected:
    // Starts the daemon as Android init does, with listening socket `fd` (closed here once
    // handed over) as ANDROID_FD, and waits until it listens on it.
    void start_on_android_socket(child_process& started, int fd) {
        child_spec launch =
            daemon_launch({}, {"ANDROID_SOCKET_quelvark=" + std::to_string(ANDROID_FD)});
        launch.passed = passed_descriptor{fd, ANDROID_FD};
        ASSERT_EQ(started.start(launch), 0);
        close(fd);
        ASSERT_TRUE(wait_until([&] {
            return daemon_log_has(event_text(log_event::LISTENING, sock_path.c_str()));
        })) << log();
    }

    // quelvarkd on the kernel directory, with `env` added; `prefix` runs it (a launcher).
    child_spec daemon_launch(const std::vector<std::string>& prefix,
                             const std::vector<std::string>& env) const {
        return quelvarkd_launch(QUELVARKD_PATH, {"--proc=" + kernel_dir}, log_path, env, prefix);
    }

    // A client connects, then `launch` is started when given (else the daemon was started
    // already, and waits for the first connection to run): the daemon serves the client, ends
    // on SIGTERM with status 0 and leaves the socket where it was, with the mode it had.
    void expect_serves_and_leaves_socket(child_process& served, const child_spec* launch) {
        const mode_t mode = file_mode(sock_path);
        {
            client early(sock_path);
            if (launch) {
                ASSERT_EQ(served.start(*launch), 0);
            }
            EXPECT_EQ(early.ask("PING\n"), "PONG\n") << log();
        }
        EXPECT_TRUE(daemon_log_has(event_text(log_event::LISTENING, sock_path.c_str()))) << log();
        EXPECT_EQ(served.stop(SIGTERM, 10s), 0) << log();
        EXPECT_TRUE(is_socket(sock_path)) << "the handed-over socket was removed";
        EXPECT_EQ(file_mode(sock_path), mode);
        EXPECT_TRUE(daemon_log_has(event_text(log_event::SHUTTING_DOWN, size_t{0}))) << log();
    }

    // The log's lines as written, each with its line end: refusals, printed whole without a
    // time stamp, included.
    std::vector<std::string> lines_of_log() const {
        std::vector<std::string> lines;
        std::istringstream text(log());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line + (text.eof() ? "" : "\n"));
        return lines;
    }

    bool daemon_log_has(const std::string& message) const {
        for (const std::string& line : messages())
            if (line == message) return true;
        return false;
    }
};

// systemd's protocol, through systemd's own test launcher: it binds the socket and starts the
// daemon only on the first connection, which the daemon then serves.
TEST_F(Handover, SystemdSocketActivation) {
    const std::string launcher = find_in_path("systemd-socket-activate");
    if (launcher.empty()) GTEST_SKIP() << "systemd-socket-activate is not installed";
    child_process activated;
    ASSERT_EQ(activated.start(daemon_launch({launcher, "--listen=" + sock_path}, {})), 0);
    ASSERT_TRUE(wait_until([&] { return is_socket(sock_path); }));
    expect_serves_and_leaves_socket(activated, nullptr);
}

// Android init's protocol: the socket's descriptor number in ANDROID_SOCKET_quelvark. The
// socket is made with mode 0600 first: the daemon changes nothing of it, and leaves it in place
// at shutdown though the configured socket path names it.
TEST_F(Handover, AndroidInitSocket) {
    int fd = listening_unix_socket(sock_path);
    ASSERT_GE(fd, 0);
    chmod(sock_path.c_str(), 0600);
    child_spec launch =
        daemon_launch({}, {"ANDROID_SOCKET_quelvark=" + std::to_string(ANDROID_FD)});
    launch.argv.push_back("--sock=" + sock_path);
    launch.passed = passed_descriptor{fd, ANDROID_FD};
    child_process started;
    expect_serves_and_leaves_socket(started, &launch);
    close(fd);
}

// A handed-over socket is made close-on-exec, as the daemon's own socket is: init hands it over
// without, and a program the daemon started would otherwise keep the listening socket open.
TEST_F(Handover, HandedOverSocketIsMadeCloseOnExec) {
    int fd = listening_unix_socket(sock_path);
    ASSERT_GE(fd, 0);
    child_process started;
    start_on_android_socket(started, fd);
    if (HasFatalFailure()) return;
    // fdinfo's "flags:" are the descriptor's open flags in octal, O_CLOEXEC among them.
    std::istringstream info(read_file("/proc/" + std::to_string(started.pid()) + "/fdinfo/" +
                                      std::to_string(ANDROID_FD)));
    std::optional<unsigned long> flags;
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("flags:"))
            flags = std::stoul(line.substr(line.find('\t') + 1), nullptr, 8);
    ASSERT_TRUE(flags.has_value());
    EXPECT_NE(*flags & O_CLOEXEC, 0u) << std::oct << *flags;
    EXPECT_EQ(started.stop(SIGTERM, 10s), 0) << log();
}

// A socket handed over non-blocking is made blocking: the loop waits on it for a connection and
// ticks after five quiet seconds, instead of finding no connection at once and ticking on end.
TEST_F(Handover, NonBlockingSocketIsWaitedOn) {
    int fd = listening_unix_socket(sock_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    child_process started;
    start_on_android_socket(started, fd);
    if (HasFatalFailure()) return;
    // A second without a client, in which no tick may come: a fixed wait, for what it shows is
    // what does not happen.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count_events(log(), log_event::AGENTS_RESOLVED), 1) << "ticks without a wait";
    client c(sock_path);
    EXPECT_EQ(c.ask("PING\n"), "PONG\n");
    c.close_now();
    EXPECT_EQ(started.stop(SIGTERM, 10s), 0) << log();
}

// A handed-over descriptor the daemon cannot listen on ends it with status 1 and one line,
// before it touches the socket path it was configured with.
TEST_F(Handover, UnusableSocketsAreRefused) {
    const std::string decoy = dir + "/decoy.sock";
    const std::string datagram_launcher = find_in_path("systemd-socket-activate");
    struct Case {
        const char* what;
        std::function<int()> make_fd; // -1: none passed
        std::vector<std::string> prefix, env;
        std::string refusal;
    };
    const std::string fd_name = std::to_string(ANDROID_FD);
    std::vector<Case> cases = {
        {"regular file",
         [&] { return open(kernel->file(STATUS_FILE).c_str(), O_RDONLY | O_CLOEXEC); },
         {},
         {"ANDROID_SOCKET_quelvark=" + fd_name},
         event_text(log_event::HANDOVER_NOT_LISTENING, ANDROID_FD, "init")},
        {"socket that does not listen",
         [&] { return bound_unix_socket(dir + "/idle.sock", SOCK_STREAM); },
         {},
         {"ANDROID_SOCKET_quelvark=" + fd_name},
         event_text(log_event::HANDOVER_NOT_LISTENING, ANDROID_FD, "init")},
        {"listening TCP socket on the loopback",
         [] { return listening_tcp_socket(); },
         {},
         {"ANDROID_SOCKET_quelvark=" + fd_name},
         event_text(log_event::HANDOVER_NOT_LISTENING, ANDROID_FD, "init")},
        {"closed descriptor",
         [] { return -1; },
         {},
         {"ANDROID_SOCKET_quelvark=" + fd_name},
         event_text(log_event::HANDOVER_NOT_LISTENING, ANDROID_FD, "init")},
        {"not a number",
         [] { return -1; },
         {},
         {"ANDROID_SOCKET_quelvark=five"},
         event_text(log_event::HANDOVER_NOT_A_DESCRIPTOR, "five")},
    };
    if (!datagram_launcher.empty()) {
        cases.push_back({"datagram socket from systemd",
                         [] { return -1; },
                         {datagram_launcher, "--datagram", "--listen=" + dir + "/dgram.sock"},
                         {},
                         event_text(log_event::HANDOVER_NOT_LISTENING, 3, "systemd")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        child_spec launch = daemon_launch(c.prefix, c.env);
        launch.argv.push_back("--sock=" + decoy);
        int fd = c.make_fd();
        if (fd >= 0) launch.passed = passed_descriptor{fd, ANDROID_FD};
        child_process started;
        ASSERT_EQ(started.start(launch), 0);
        if (fd >= 0) close(fd);
        if (!c.prefix.empty()) {
            // systemd-socket-activate starts the daemon on the first sign of a client.
            ASSERT_TRUE(wait_until([&] { return is_socket(dir + "/dgram.sock"); }));
            int poke = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_un addr = unix_address_of(dir + "/dgram.sock");
            sendto(poke, "x", 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            close(poke);
        }
        EXPECT_EQ(started.wait_exit(10s), 1) << log();
        std::vector<std::string> lines = lines_of_log();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.refusal);
        EXPECT_FALSE(fs_exists(decoy)) << "the configured path was touched";
    }
}

// --help (or -h) and --version answer on standard output and exit 0 without starting; an
// argument that begins with a dash and is no option (an access option not given exactly
// included), an unknown policy or admin group is refused with status 2 (a configuration
// error, which the service does not restart), before any socket is made or removed; a bad
// argument with that one line alone, before even --help is answered.
TEST_F(Handover, StartupOptionsThatEndTheDaemon) {
    struct Case {
        std::vector<std::string> args, env;
        int status;
        std::string out_begins, last_err_line;
    };
    const std::vector<Case> cases = {
        {{"--help"}, {}, 0, "usage: quelvarkd [--proc=DIR] [--sock=PATH]", ""},
        {{"-h"}, {}, 0, "usage: quelvarkd [--proc=DIR] [--sock=PATH]", ""},
        {{"--sock=/x", "--version"}, {}, 0, "quelvarkd " QUELVARK_VERSION "\n", ""},
        {{}, {"QUELVARK_POLICY=Owner"}, 2, "", event_text(log_event::UNKNOWN_POLICY, "Owner")},
        {{"--admin-group=no-such-group-q7"},
         {},
         2,
         "",
         event_text(log_event::UNKNOWN_GROUP, "no-such-group-q7")},
        {{"--policy=open"},
         {"QUELVARK_ADMIN_GROUP="},
         2,
         "",
         event_text(log_event::UNKNOWN_GROUP, "")},
    };
    std::vector<Case> all = cases;
    for (const char* bad :
         {"--policy=closed", "--policy", "--Policy=owner", "-policy=owner", "--POLICY=owner",
          "--policy=OWNER", "--admin-group", "-admin-group=x", "--Admin-Group=wheel"})
        all.push_back({{"--policy=owner", bad, "--polcy=open"},
                       {},
                       2,
                       "",
                       event_text(log_event::BAD_OPTION, bad)});
    const size_t checked_later = all.size();
    for (const char* bad : {"--polcy=owner", "--sock", "--PROC=x", "-v", "--", "--help=x"})
        all.push_back({{"--help", bad, "--policy=owner", "-policy=x"},
                       {},
                       2,
                       "",
                       event_text(log_event::UNKNOWN_OPTION, bad)});
    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
        child_spec launch = daemon_launch({}, c.env);
        launch.argv.push_back("--sock=" + sock_path);
        launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
        launch.out = to_file(dir + "/out");
        EXPECT_EQ(run_to_end(launch, 10s), c.status);
        EXPECT_TRUE(read_file(dir + "/out").starts_with(c.out_begins)) << read_file(dir + "/out");
        std::vector<std::string> lines = lines_of_log();
        if (c.last_err_line.empty()) {
            EXPECT_TRUE(lines.empty()) << log();
        } else {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.last_err_line);
        }
        // A bad argument is refused before the starting line: nothing else is said.
        if (i >= cases.size()) {
            EXPECT_EQ(lines.size(), 1u) << log();
        }
        EXPECT_FALSE(fs_exists(sock_path));
    }

    // A file at the socket path is left as it is: a bad argument stops the start before the
    // path is looked at.
    std::ofstream(sock_path) << "not the daemon's\n";
    for (size_t i : {cases.size(), checked_later}) {
        const Case& c = all[i];
        SCOPED_TRACE(testing::PrintToString(c.args));
        child_spec launch = daemon_launch({}, {});
        launch.argv.push_back("--sock=" + sock_path);
        launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run_to_end(launch, 10s), 2);
        EXPECT_EQ(read_file(sock_path), "not the daemon's\n");
    }
}

// A daemon that cannot bind its socket says so with the system's reason, then names the path and
// how to choose another, and exits 1; arguments that do not begin with a dash are still
// ignored.
TEST_F(Handover, SocketThatCannotBeBoundNamesThePathToChange) {
    const std::string missing = dir + "/no-such-dir/q.sock";
    child_spec launch = daemon_launch({}, {});
    launch.argv.insert(launch.argv.end(), {"serve", "--sock=" + missing, "now"});
    EXPECT_EQ(run_to_end(launch, 10s), 1);
    std::vector<std::string> lines = lines_of_log();
    ASSERT_GE(lines.size(), 2u) << log();
    EXPECT_EQ(lines[lines.size() - 2], "bind: No such file or directory\n");
    EXPECT_EQ(lines.back(), event_text(log_event::SOCKET_PATH_UNUSABLE, missing.c_str()));
}
} // namespace
