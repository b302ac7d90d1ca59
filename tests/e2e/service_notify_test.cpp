// The service manager's notices (READY=1, WATCHDOG=1, STOPPING=1), received on a datagram socket
// of the test's own given to the daemon as NOTIFY_SOCKET.

#include "daemon_harness.h"
#include "test_sockets.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
// A datagram socket bound where NOTIFY_SOCKET names it: a path, or an abstract name.
class notice_receiver {
  public:
    explicit notice_receiver(const std::string& name) : name_(name) {
        fd_ = bound_unix_socket(name, SOCK_DGRAM);
        EXPECT_GE(fd_, 0) << strerror(errno);
    }
    ~notice_receiver() {
        close(fd_);
        if (name_.front() == '/') unlink(name_.c_str());
    }
    // The next notice within `timeout`, or nullopt.
    std::optional<std::string> next(std::chrono::milliseconds timeout = SETTLE_BOUND) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }
    // Every notice that arrives within `window` (a fixed wait).
    std::vector<std::string> all_within(std::chrono::milliseconds window) {
        std::vector<std::string> got;
        auto end = std::chrono::steady_clock::now() + window;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got;
            std::optional<std::string> notice = next(left);
            if (notice) got.push_back(*notice);
        }
    }

  private:
    std::string name_;
    int fd_ = -1;
};

size_t count_of(const std::vector<std::string>& notices, const std::string& notice) {
    return static_cast<size_t>(std::count(notices.begin(), notices.end(), notice));
}

// The daemon's open sockets, as /proc shows its descriptors.
size_t open_sockets(pid_t pid) {
    size_t count = 0;
    for (const fs::directory_entry& fd :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        if (fs::read_symlink(fd.path()).string().starts_with("socket:")) ++count;
    return count;
}

// Whether the process is stopped (state T in /proc/PID/stat).
bool is_stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && text.compare(end_of_name, 4, ") T ") == 0;
}

class ServiceNotify : public DaemonTest {
  protected:
    // Starts the daemon and waits for its READY=1, the first notice.
    // Each start logs to a file of its own.
    void start_notifying(const std::string& notify_socket, const std::string& watchdog_usec = "") {
        daemon_env = {"NOTIFY_SOCKET=" + notify_socket};
        if (!watchdog_usec.empty()) daemon_env.push_back("WATCHDOG_USEC=" + watchdog_usec);
        log_path = dir + "/daemon-" + std::to_string(++starts) + ".log";
        daemon.start({"--proc=" + kernel_dir, "--sock=" + sock_path}, log_path, daemon_env);
    }
    int starts = 0;
};

TEST_F(ServiceNotify, ReadyOnceListeningThenStoppingAtSigtermOnPathAndAbstractSockets) {
    for (std::string name :
         {dir + "/notify", "@quelvark-notify-" + fs::path(dir).filename().string()}) {
        SCOPED_TRACE(name);
        notice_receiver manager(name);
        start_notifying(name);
        EXPECT_EQ(manager.next(), "READY=1") << log();
        // Ready means listening: a client that connects at once is served.
        client c(sock_path);
        EXPECT_EQ(c.ask("PING\n"), "PONG\n");
        EXPECT_EQ(open_sockets(daemon.pid()), 3u) << "listening, notifying, one connection";
        c.close_now();
        daemon.signal(SIGTERM);
        // No watchdog asked for: nothing between the two.
        EXPECT_EQ(manager.next(), "STOPPING=1") << log();
        EXPECT_EQ(daemon.wait_exit(), 0);
        EXPECT_EQ(manager.all_within(200ms), std::vector<std::string>{});
        fs::remove(sock_path);
    }
}

TEST_F(ServiceNotify, WatchdogKeepAlivesComeOnTheTicksNotPerRequest) {
    notice_receiver manager(dir + "/notify");
    start_notifying(dir + "/notify", "1000000"); // 1 s: a keep-alive every third of it
    ASSERT_EQ(manager.next(), "READY=1") << log();
    // While a client keeps asking, 3 s of notices: about nine, each WATCHDOG=1. The bounds are
    // generous, for a loaded machine: at least two, and far fewer than the requests.
    client c(sock_path);
    std::thread asking([&c] {
        for (int i = 0; i < 300; ++i)
            if (c.ask("PING\n") != "PONG\n") return;
    });
    std::vector<std::string> notices = manager.all_within(3s);
    asking.join();
    size_t keep_alives = count_of(notices, "WATCHDOG=1");
    EXPECT_EQ(keep_alives, notices.size()) << "only keep-alives while running";
    EXPECT_GE(keep_alives, 2u);
    EXPECT_LE(keep_alives, 40u);
    EXPECT_EQ(c.ask("PING\n"), "PONG\n");
}

TEST_F(ServiceNotify, StoppedDaemonSendsNoKeepAliveUntilItRunsAgain) {
    notice_receiver manager(dir + "/notify");
    start_notifying(dir + "/notify", "1000000");
    ASSERT_EQ(manager.next(), "READY=1") << log();
    ASSERT_EQ(manager.next(), "WATCHDOG=1") << log();
    ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return is_stopped(daemon.pid()); }));
    manager.all_within(100ms); // one sent as the stop came
    // A fixed wait of two intervals, for what it shows is that nothing comes.
    EXPECT_EQ(manager.all_within(2s), std::vector<std::string>{});
    ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
    EXPECT_EQ(manager.next(), "WATCHDOG=1") << log();
    client c(sock_path);
    EXPECT_EQ(c.ask("PING\n"), "PONG\n");
}

TEST_F(ServiceNotify, WatchdogOfAnotherProcessIsNotKeptAlive) {
    notice_receiver manager(dir + "/notify");
    daemon_env = {"NOTIFY_SOCKET=" + dir + "/notify", "WATCHDOG_USEC=1000000",
                  "WATCHDOG_PID=" + std::to_string(getpid())}; // the test's, not the daemon's
    daemon.start({"--proc=" + kernel_dir, "--sock=" + sock_path}, log_path, daemon_env);
    ASSERT_EQ(manager.next(), "READY=1") << log();
    EXPECT_EQ(manager.all_within(1500ms), std::vector<std::string>{});
}

TEST_F(ServiceNotify, WithoutNotifySocketNothingIsMadeOrSent) {
    daemon_env = {"WATCHDOG_USEC=1000000"};
    start_daemon();
    client c(sock_path);
    EXPECT_EQ(c.ask("PING\n"), "PONG\n");
    EXPECT_EQ(open_sockets(daemon.pid()), 2u) << "listening and one connection, nothing else";
}

TEST_F(ServiceNotify, UnusableNotifySocketIsReportedAndTheDaemonServes) {
    // A relative path: refused at start. A path where nothing listens: each send fails, and
    // the failure is logged once.
    for (const std::string& name : {std::string("notify"), dir + "/nobody"}) {
        SCOPED_TRACE(name);
        start_notifying(name, "1000000");
        ASSERT_TRUE(daemon.wait_for_event(log_event::LISTENING)) << log();
        client c(sock_path);
        EXPECT_EQ(c.ask("PING\n"), "PONG\n");
        std::this_thread::sleep_for(1s); // a fixed wait: several keep-alives fail meanwhile
        EXPECT_EQ(c.ask("PING\n"), "PONG\n");
        std::string log_text = log();
        if (name.front() == '/') {
            EXPECT_EQ(count_lines(log_text, "sendto: "), 1) << log_text;
        } else {
            EXPECT_TRUE(daemon.wait_for_event(log_event::NOTIFY_SOCKET_UNUSABLE)) << log_text;
        }
        c.close_now();
        EXPECT_EQ(daemon.stop(), 0);
        fs::remove(sock_path);
    }
}
} // namespace
