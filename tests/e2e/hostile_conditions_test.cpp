// The daemon started the way an unlucky administrator might start it: with a standard error
// nobody reads, with descriptors closed or exhausted, or with a refusing or vanishing kernel.

#include "daemon_harness.h"
#include "test_sockets.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// The CPU time a process has used so far (user and system), from /proc/PID/stat.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14) ticks += std::stoll(field);
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The test's environment with `extra` added to a sanitizer's options (later ones win), for a
// daemon that runs under conditions a sanitized build must be told of.
std::vector<std::string> environment_with_asan_options(const std::string& extra,
                                                       std::vector<std::string> drop) {
    const char* options = getenv("ASAN_OPTIONS");
    drop.push_back("ASAN_OPTIONS");
    return environment_without(
        drop, {"ASAN_OPTIONS=" + std::string(options ? options : "") + ":" + extra});
}

class HostileConditions : public DaemonTest {
  protected:
    // The daemon started first still has its socket, `before` as it was, serves it, and stops
    // cleanly.
    void expect_live_daemon_kept(const struct stat& before) {
        struct stat after {};
        ASSERT_EQ(lstat(sock_path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the live daemon's socket was replaced";
        client c(sock_path);
        EXPECT_EQ(c.ask("PING\n"), "PONG\n");
        c.close_now();
        EXPECT_EQ(daemon.stop(), 0);
    }
    // The daemon's command line on the test's kernel directory and socket.
    std::vector<std::string> daemon_argv() const {
        std::vector<std::string> argv = target_command(QUELVARKD_PATH);
        argv.insert(argv.end(), {"--proc=" + kernel_dir, "--sock=" + sock_path});
        return argv;
    }
    // Starts `argv` (the daemon, or a program that runs it) with standard error to `err`.
    void start(child_process& process, std::vector<std::string> argv, stream_redirect err) {
        child_spec launch;
        launch.argv = std::move(argv);
        launch.env = environment_without({"QUELVARK_PROC", "QUELVARK_SOCK"});
        launch.err = std::move(err);
        ASSERT_EQ(process.start(launch), 0);
    }
    std::string log_text() const { return read_file(log_path); }
    bool wait_for_log_text(std::string_view needle,
                           std::chrono::milliseconds timeout = SETTLE_BOUND) const {
        return wait_until([&] { return log_text().find(needle) != std::string::npos; }, timeout);
    }
    bool wait_for_socket() const {
        return wait_until([&] { return is_socket(sock_path); });
    }
};

TEST_F(HostileConditions, ClosedStandardErrorReaderDoesNotEndTheDaemon) {
    int log_pipe[2];
    ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
    child_process quelvarkd;
    start(quelvarkd, daemon_argv(), to_fd(log_pipe[1]));
    close(log_pipe[1]);
    ASSERT_TRUE(wait_for_socket());
    close(log_pipe[0]); // as `quelvarkd 2>&1 | head -1` does once it has its line

    client c(sock_path);
    EXPECT_EQ(c.ask("TAG 812 mira\n"), "OK\n");
    EXPECT_EQ(kernel->get(TAG_FILE), "812 2");
    EXPECT_EQ(c.ask("PING\n"), "PONG\n");
    c.close_now();
    EXPECT_EQ(quelvarkd.stop(SIGTERM, 10s), 0);
    EXPECT_FALSE(fs::exists(sock_path));
}

// A descriptor the daemon opens takes the lowest free number: were 1 and 2 closed, a client's
// connection would become standard error and receive the log lines inside its replies. Each
// closed one is held on /dev/null instead.
TEST_F(HostileConditions, ClosedStandardDescriptorsNeverCarryLogLinesToClients) {
    struct closing_case {
        const char* shell;
        std::vector<int> closed;
    };
    for (const closing_case& closing :
         {closing_case{"exec 2>&-", {2}}, closing_case{"exec >&- 2>&-", {1, 2}},
          closing_case{"exec <&- >&- 2>&-", {0, 1, 2}}}) {
        SCOPED_TRACE(closing.shell);
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         std::string(closing.shell) + "; exec \"$@\"", "sh"};
        for (const std::string& arg : daemon_argv())
            argv.push_back(arg);
        child_process quelvarkd;
        start(quelvarkd, argv, to_file(log_path));
        ASSERT_TRUE(wait_for_socket());
        for (int fd : closing.closed) {
            std::error_code failed;
            std::string path =
                "/proc/" + std::to_string(quelvarkd.pid()) + "/fd/" + std::to_string(fd);
            EXPECT_EQ(fs::read_symlink(path, failed), "/dev/null") << "descriptor " << fd;
        }

        for (int connection = 0; connection < 2; ++connection) {
            client c(sock_path);
            c.send("TAG 812 mira\nMODE gaming\nPING\n");
            c.shut_write();
            EXPECT_EQ(c.read_to_end(), "OK\nOK\nPONG\n");
        }
        EXPECT_EQ(quelvarkd.stop(SIGTERM, 10s), 0);
    }
}

// With no descriptor to spare (the standard three, the listening socket, the kernel directory
// and the loop's wake-up counter), every accept fails at once while a client waits in the backlog:
// the loop pauses between tries, logs the failure once per tick, and the tick still comes.
TEST_F(HostileConditions, StarvedOfDescriptorsTheLoopBacksOffAndStillTicks) {
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=6"};
    for (const std::string& arg : daemon_argv())
        argv.push_back(arg);
    child_process quelvarkd;
    start(quelvarkd, argv, to_file(log_path));
    ASSERT_TRUE(wait_for_socket());
    client waiting(sock_path);
    ASSERT_TRUE(wait_for_log_text("accept: Too many open files")) << log_text();

    std::chrono::milliseconds cpu_before = cpu_time(quelvarkd.pid());
    ASSERT_TRUE(
        wait_until([&] { return count_events(log_text(), log_event::STATUS_UNREADABLE) > 0; }, 8s))
        << log_text();
    // A second after the tick, which must not bring more lines nor CPU: a fixed wait, for what
    // it shows is what does not happen.
    std::this_thread::sleep_for(1s);
    std::chrono::milliseconds cpu_used = cpu_time(quelvarkd.pid()) - cpu_before;

    // One line before the tick and at most one after it, not one per try.
    EXPECT_LE(count_lines(log_text(), "accept: Too many open files"), 2) << log_text();
    EXPECT_LT(cpu_used, 500ms);
    EXPECT_EQ(quelvarkd.stop(SIGTERM, 10s), 0) << log_text();
}

// A second daemon with one descriptor to spare: its probe of the socket must find the live
// daemon there, not take a failed probe for a stale socket and replace the live one.
TEST_F(HostileConditions, SecondDaemonShortOfDescriptorsNeverDisplacesALiveOne) {
    start_daemon();
    struct stat before {};
    ASSERT_EQ(lstat(sock_path.c_str(), &before), 0);
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=4"};
    for (const std::string& arg : daemon_argv())
        argv.push_back(arg);
    const std::string second_log = dir + "/second.log";
    child_process second;
    start(second, argv, to_file(second_log));
    EXPECT_EQ(second.wait_exit(10s), 1);
    std::vector<std::string> said = log_messages(read_file(second_log));
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], "bind: Address already in use");
    EXPECT_EQ(said.back(), socket_path_unusable(sock_path));

    expect_live_daemon_kept(before);
}

// A probe that cannot be made says nothing of the daemon at the path: the second daemon stops
// with the failed call, and the live daemon's socket stays and is served.
TEST_F(HostileConditions, ProbeThatCannotBeMadeNeverDisplacesALiveDaemon) {
    start_daemon();
    struct stat before {};
    ASSERT_EQ(lstat(sock_path.c_str(), &before), 0);
    const std::string second_log = dir + "/second.log";
    child_spec launch;
    launch.argv = daemon_argv();
    launch.env = environment_with_asan_options("verify_asan_link_order=0",
                                               {"QUELVARK_PROC", "QUELVARK_SOCK", "LD_PRELOAD"});
    launch.env->push_back("LD_PRELOAD=" FAIL_FIRST_SOCKET_PATH);
    launch.err = to_file(second_log);
    child_process second;
    ASSERT_EQ(second.start(launch), 0);
    EXPECT_EQ(second.wait_exit(10s), 1) << read_file(second_log);
    std::vector<std::string> said = log_messages(read_file(second_log));
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "socket: Too many open files");

    expect_live_daemon_kept(before);
}

// The umask that makes the socket's mode at bind is the daemon's own again afterwards.
TEST_F(HostileConditions, UmaskIsTheDaemonsOwnAfterTheBind) {
    for (mode_t mask : {mode_t{0027}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        daemon_file_mask = mask;
        start_daemon();
        std::istringstream status(read_file("/proc/" + std::to_string(daemon.pid()) + "/status"));
        std::string umask_line;
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Umask:")) umask_line = line;
        char expected[32];
        snprintf(expected, sizeof expected, "Umask:\t%04o", static_cast<unsigned>(mask));
        EXPECT_EQ(umask_line, expected);
        struct stat made {};
        EXPECT_EQ(lstat(sock_path.c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0666u);
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// Starved of descriptors, the loop tries accept again a quarter of a second after each failure,
// not only at the idle tick: a client waiting in the backlog is served soon after descriptors
// are freed. The daemon's limit is lowered to the descriptors it holds between connections; an
// accept already waiting holds the descriptor it will return, so a first client is served
// before the starved accept comes.
TEST_F(HostileConditions, StarvedLoopServesAWaitingClientSoonAfterDescriptorsAreFreed) {
    start_daemon();
    const pid_t pid = daemon.pid();
    rlimit given{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &given), 0);
    const rlimit starved{open_descriptors(pid), given.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);
    {
        client first(sock_path);
        EXPECT_EQ(first.ask("PING\n"), "PONG\n");
    }
    ASSERT_TRUE(wait_for_log_text("accept: Too many open files")) << log_text();
    client waiting(sock_path);
    waiting.send("PING\n");

    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &given, nullptr), 0);
    const auto freed = std::chrono::steady_clock::now();
    EXPECT_EQ(waiting.read_lines(1, 10s), "PONG\n");
    // Well before the five-second idle tick that a loop waiting for it would need.
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 2500ms);
    waiting.close_now();
    EXPECT_EQ(daemon.stop(), 0);
}

// The socket gets its mode 0666 from the umask in force at bind, whatever the daemon's own
// umask: a chmod by path afterwards would follow a link swapped in after the bind.
TEST_F(HostileConditions, SocketModeComesFromBindNeverFromAChmodByPath) {
    const std::string strace = find_in_path("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const std::string trace = dir + "/trace";
    std::vector<std::string> argv = {
        strace, "-f", "-qq", "-o", trace, "-e", "trace=chmod,fchmod,fchmodat,lchown,chown"};
    for (const std::string& arg : daemon_argv())
        argv.push_back(arg);
    child_spec launch;
    launch.argv = argv;
    // LeakSanitizer cannot run in a process that is being traced.
    launch.env =
        environment_with_asan_options("detect_leaks=0", {"QUELVARK_PROC", "QUELVARK_SOCK"});
    launch.err = to_file(log_path);
    launch.file_mask = 0077;
    child_process traced;
    ASSERT_EQ(traced.start(launch), 0);
    if (!wait_for_socket()) {
        traced.stop(SIGKILL, 10s);
        GTEST_SKIP() << "the daemon could not be traced here: " << read_file(log_path);
    }
    // The daemon is strace's child; stopping strace would leave it running untraced.
    const std::string children = "/proc/" + std::to_string(traced.pid()) + "/task/" +
                                 std::to_string(traced.pid()) + "/children";
    const pid_t quelvarkd = static_cast<pid_t>(std::stol(read_file(children)));
    struct stat made {};
    EXPECT_EQ(lstat(sock_path.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0666u);
    kill(quelvarkd, SIGTERM);
    EXPECT_EQ(traced.wait_exit(SETTLE_BOUND), 0);
    EXPECT_EQ(read_file(trace).find("chmod"), std::string::npos) << read_file(trace);
}

// When the loop's tick cannot be set up the daemon cannot serve: it says why, removes its socket
// and exits 1, so that a service manager restarts it. The timer is made to fail by a preloaded
// library.
TEST_F(HostileConditions, WaitThatCannotBeSetUpEndsWithStatusOne) {
    child_spec launch;
    launch.argv = daemon_argv();
    // A sanitized daemon must be told that its runtime is not the first library loaded.
    launch.env = environment_with_asan_options("verify_asan_link_order=0",
                                               {"QUELVARK_PROC", "QUELVARK_SOCK", "LD_PRELOAD"});
    launch.env->push_back("LD_PRELOAD=" FAIL_TICK_TIMER_PATH);
    launch.err = to_file(log_path);
    child_process quelvarkd;
    ASSERT_EQ(quelvarkd.start(launch), 0);
    EXPECT_EQ(quelvarkd.wait_exit(10s), 1) << log_text();
    std::vector<std::string> said = log_messages(log_text());
    ASSERT_GE(said.size(), 2u) << log_text();
    EXPECT_EQ(said[said.size() - 2], "setitimer: Invalid argument");
    EXPECT_EQ(said.back(), event_text(log_event::SHUTTING_DOWN, size_t{0}));
    EXPECT_FALSE(fs::exists(sock_path));
}

// A live daemon whose listen backlog is full refuses a probe with EAGAIN, which is as alive as
// an answer: a second daemon leaves it alone, and the clients waiting in its backlog are served.
TEST_F(HostileConditions, SecondDaemonBesideAFullBacklogLeavesItAlone) {
    start_daemon();
    client holder(sock_path);
    // Taken from the backlog before it is filled: were it still there, the daemon's taking it
    // would leave room for the second daemon's probe, which would then not meet a full one.
    ASSERT_EQ(holder.ask("PING\n"), "PONG\n");
    holder.send("PI"); // the daemon waits for the rest of this line
    std::optional<std::vector<int>> filled = fill_backlog(sock_path);
    ASSERT_TRUE(filled) << "the backlog did not fill: " << strerror(errno);
    const std::vector<int>& waiting = *filled;

    const std::string second_log = dir + "/second.log";
    child_process second;
    start(second, daemon_argv(), to_file(second_log));
    EXPECT_EQ(second.wait_exit(10s), 1);
    std::vector<std::string> said = log_messages(read_file(second_log));
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], "bind: Address already in use");
    EXPECT_EQ(said.back(), socket_path_unusable(sock_path));

    holder.send("NG\n");
    EXPECT_EQ(holder.read_lines(1), "PONG\n");
    holder.close_now();
    // The first client that waited in the backlog is served next.
    ASSERT_EQ(send(waiting.front(), "PING\n", 5, MSG_NOSIGNAL), 5);
    char reply[16] = {};
    pollfd ready{waiting.front(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, static_cast<int>(SETTLE_BOUND.count())), 1);
    EXPECT_EQ(recv(waiting.front(), reply, sizeof reply - 1, 0), 5);
    EXPECT_STREQ(reply, "PONG\n");
    for (int fd : waiting)
        close(fd);
    EXPECT_EQ(daemon.stop(), 0);
}
} // namespace
