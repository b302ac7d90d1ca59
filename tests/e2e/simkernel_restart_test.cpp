// The daemon restarted while actions wait for the simulated kernel module, its queue kept in a
// state directory: what was answered "OK queued" before the restart is replayed after it, once
// and in order, to the processes it named; an action whose process ended meanwhile is dropped;
// a state file of another boot is set aside and nothing in it reaches the module.

#include "simkernel_harness.h"

#include "target_program.h"
#include "test_sockets.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
using strings = std::vector<std::string>;

// systemd's side of the notify protocol: a datagram socket of the test's, named to the daemon as
// NOTIFY_SOCKET, receiving each notice with the descriptor it carries (FDSTORE=1), if any.
class fdstore_receiver {
  public:
    struct notice {
        std::string text;
        int fd = -1; // the test's now; closed by the receiver's owner
    };
    explicit fdstore_receiver(std::string path) : path_(std::move(path)) {
        fd_ = bound_unix_socket(path_, SOCK_DGRAM);
        EXPECT_GE(fd_, 0) << strerror(errno);
    }
    ~fdstore_receiver() {
        close(fd_);
        unlink(path_.c_str());
    }
    // The next notice that is not READY=1, WATCHDOG=1 or STOPPING=1, within SETTLE_BOUND.
    std::optional<notice> next_store_notice() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(SETTLE_BOUND.count())) != 1) return std::nullopt;
            char buffer[4096];
            iovec data{buffer, sizeof buffer};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
            msghdr msg{};
            msg.msg_iov = &data;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
            if (n < 0) return std::nullopt;
            notice got{std::string(buffer, static_cast<size_t>(n))};
            for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h))
                if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                    EXPECT_EQ(h->cmsg_len, CMSG_LEN(sizeof(int))) << "one descriptor a notice";
                    memcpy(&got.fd, CMSG_DATA(h), sizeof(int));
                }
            if (got.text.starts_with("FDSTORE")) return got;
            EXPECT_EQ(got.fd, -1) << got.text;
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The pid a pidfd names, from its fdinfo; -1 once its process is gone.
long pidfd_pid(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("Pid:")) return std::stol(line.substr(4));
    return 0;
}

class SimkernelRestart : public SimkernelTest {
  protected:
    void SetUp() override {
        SimkernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        state_dir = dir + "/state";
        ASSERT_EQ(mkdir(state_dir.c_str(), 0700), 0);
    }

    // The daemon started anew with the state directory, its log to a file of its own.
    void start_run(int run) {
        log_path = dir + "/daemon." + std::to_string(run) + ".log";
        start_daemon({"--state-dir=" + state_dir});
    }

    // The PENDING listing: each action's age and text.
    std::vector<std::pair<long, std::string>> pending() const {
        client c(sock_path);
        c.send(std::string(PENDING_REQUEST) + "\n");
        c.shut_write();
        std::istringstream reply(c.read_to_end().value_or(""));
        std::vector<std::pair<long, std::string>> actions;
        std::string line;
        std::getline(reply, line);
        EXPECT_EQ(line, "OK");
        while (std::getline(reply, line) && line != "END") {
            size_t blank = line.find(' ');
            actions.emplace_back(std::stol(line.substr(0, blank)), line.substr(blank + 1));
        }
        EXPECT_EQ(line, "END");
        return actions;
    }
    static strings texts(const std::vector<std::pair<long, std::string>>& listed) {
        strings out;
        for (const auto& [age, text] : listed)
            out.push_back(text);
        return out;
    }

    // The daemon started as systemd starts it after a restart: `stored` at descriptors 3 on,
    // named in LISTEN_FDNAMES by `names`, LISTEN_PID the daemon's own pid.
    pid_t start_handing_back(const std::vector<int>& stored, const std::string& names,
                             const std::vector<std::string>& env) {
        log_path = dir + "/daemon.handed-back.log";
        // The launch the fixture's daemon has, but for the descriptors, which child_process
        // passes one of, and LISTEN_PID, which only the child knows.
        std::vector<std::string> added = env;
        added.push_back("LISTEN_FDS=" + std::to_string(stored.size()));
        added.push_back("LISTEN_FDNAMES=" + names);
        child_spec launch = quelvarkd_launch(
            QUELVARKD_PATH,
            {"--proc=" + kernel_dir, "--sock=" + sock_path, "--state-dir=" + state_dir}, log_path,
            added);
        std::vector<char*> argp, envp;
        for (std::string& a : launch.argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string& e : *launch.env)
            envp.push_back(e.data());
        char listen_pid[32] = {};
        envp.push_back(listen_pid);
        envp.push_back(nullptr);
        int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = fork();
        if (pid == 0) {
            snprintf(listen_pid, sizeof listen_pid, "LISTEN_PID=%d", getpid());
            // Above every number they go to first, so that none is overwritten before it moves.
            std::vector<int> moved;
            for (int fd : stored)
                moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
            for (size_t i = 0; i < moved.size(); ++i)
                dup2(moved[i], 3 + static_cast<int>(i)); // dup2 clears close-on-exec
            dup2(log_fd, STDERR_FILENO);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
        close(log_fd);
        return pid;
    }

    std::string state_dir;
};

TEST_F(SimkernelRestart, QueuedActionsAreReplayedOnceInOrderAfterARestart) {
    child_process first, second, gone;
    for (child_process* p : {&first, &second, &gone})
        ASSERT_EQ(p->start(sleeping_child()), 0);
    const std::string first_pid = std::to_string(first.pid()),
                      second_pid = std::to_string(second.pid()),
                      gone_pid = std::to_string(gone.pid());

    start_run(1);
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    const strings queued = {"TAG " + first_pid + " mira", "MODE gaming",
                            "TAG " + gone_pid + " mira", "UNTAG " + second_pid, "UNTAG 2147480700"};
    for (const std::string& request : queued)
        EXPECT_EQ(ask(request), "OK queued (split-brain)") << request;
    const auto before = pending();
    ASSERT_EQ(texts(before), queued);

    ASSERT_EQ(daemon.stop(), 0);
    EXPECT_EQ(count_messages(log(), event_text(log_event::SHUTTING_DOWN_KEPT, queued.size())), 1)
        << log();
    ASSERT_TRUE(gone.stop(SIGKILL, 10s)); // its process ends while no daemon runs

    start_run(2);
    const std::string gone_tag = "TAG " + gone_pid + " mira";
    const strings restart_lines = {stale_event(gone_tag),
                                   event_text(log_event::QUEUE_RESTORED, size_t{4}, size_t{5})};
    strings logged = log_messages(log());
    EXPECT_NE(std::search(logged.begin(), logged.end(), restart_lines.begin(), restart_lines.end()),
              logged.end())
        << log();
    // Still waiting, in their order, with the ages they had: the queue times are kept.
    const auto after = pending();
    strings expected = queued;
    expected.erase(expected.begin() + 2);
    ASSERT_EQ(texts(after), expected);
    for (size_t i = 0, j = 0; i < after.size(); ++i, ++j) {
        if (j == 2) ++j;
        EXPECT_GE(after[i].first, before[j].first) << after[i].second;
    }

    ASSERT_EQ(control("LOAD"), "OK loaded");
    ASSERT_TRUE(daemon.wait_for_message(replayed_event("UNTAG 2147480700"), 15s)) << log();
    const std::string first_payload = first_pid + " 2";
    EXPECT_EQ(journal(), (strings{"tag \"" + first_payload + "\" -> ok " +
                                      std::to_string(first_payload.size()),
                                  R"(mode "gaming" -> ok 6)",
                                  "untag \"" + second_pid + "\" -> ok " +
                                      std::to_string(second_pid.size()) + " (not tagged)",
                                  R"(untag "2147480700" -> ok 10 (not tagged))"}));
    for (const std::string& action : expected)
        EXPECT_EQ(count_messages(log(), replayed_event(action)), 1) << action;
    // Replayed, the queue is empty and so is the directory: a third start restores nothing.
    EXPECT_FALSE(fs::exists(state_dir + "/queue"));
    ASSERT_EQ(daemon.stop(), 0);
    EXPECT_EQ(count_messages(log(), shutting_down_event(0)), 1) << log();
    start_run(3);
    EXPECT_EQ(count_events(log(), log_event::QUEUE_RESTORED), 0) << log();
    wait_for_tick();
    EXPECT_EQ(journal().size(), 4u);
}

// A state file written in another boot names pids and start times of processes that are gone:
// it is set aside, and not one of its actions is written, though the module is there.
TEST_F(SimkernelRestart, StateFileOfAnotherBootIsSetAsideAndNothingReachesTheModule) {
    child_process living;
    ASSERT_EQ(living.start(sleeping_child()), 0);
    const std::string path = state_dir + "/queue";
    {
        std::ofstream file(path);
        file << "quelvark-queue 1\nboot 00000000-0000-4000-8000-000000000000\n"
             << "untag " << living.pid() << " 1700000000 none any -\n"
             << "mode 0 1700000000 none any 67616d696e67\nend 2\n";
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    start_run(1);
    EXPECT_EQ(count_messages(
                  log(), event_text(log_event::QUEUE_STATE_SET_ASIDE, "written in another boot")),
              1)
        << log();
    EXPECT_TRUE(fs::exists(state_dir + "/queue.rejected"));
    EXPECT_TRUE(texts(pending()).empty());
    wait_for_tick();
    EXPECT_EQ(journal(), strings{});
}

// Under systemd each queued TAG's and UNTAG's pidfd goes to the file descriptor store, named
// after its action in the state file; after a restart systemd hands them back and each restored
// action is judged by its pidfd: the process that ended is dropped (and its pidfd removed from
// the store), the live one replayed to it, though the state file's start time for it no longer
// matches (a pid reused by a process started at that time would, and is not taken for it).
TEST_F(SimkernelRestart, PidfdsInTheFileDescriptorStoreIdentifyRestoredActions) {
    child_process live, gone;
    for (child_process* p : {&live, &gone})
        ASSERT_EQ(p->start(sleeping_child()), 0);
    const std::string live_pid = std::to_string(live.pid()), gone_pid = std::to_string(gone.pid());
    const std::string notify_path = dir + "/notify";
    fdstore_receiver manager(notify_path);
    log_path = dir + "/daemon.1.log";
    daemon.start({"--proc=" + kernel_dir, "--sock=" + sock_path, "--state-dir=" + state_dir},
                 log_path, {"NOTIFY_SOCKET=" + notify_path});
    ASSERT_TRUE(daemon.wait_for_event(log_event::LISTENING)) << daemon.log();
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    const std::string live_tag = "TAG " + live_pid + " mira", gone_untag = "UNTAG " + gone_pid;
    EXPECT_EQ(ask(live_tag), "OK queued (split-brain)");
    EXPECT_EQ(ask(gone_untag), "OK queued (split-brain)");

    std::vector<int> stored;
    for (const auto& [name, pid] : {std::pair{"action-0", live.pid()}, {"action-1", gone.pid()}}) {
        std::optional<fdstore_receiver::notice> got = manager.next_store_notice();
        ASSERT_TRUE(got) << daemon.log();
        EXPECT_EQ(got->text, std::string("FDSTORE=1\nFDNAME=") + name);
        ASSERT_GE(got->fd, 0) << got->text;
        EXPECT_EQ(pidfd_pid(got->fd), pid) << got->text;
        stored.push_back(got->fd);
    }
    ASSERT_EQ(daemon.stop(), 0);
    const std::string state = read_file(state_dir + "/queue");
    EXPECT_NE(state.find(" action-0\n"), std::string::npos) << state;
    EXPECT_NE(state.find(" action-1\n"), std::string::npos) << state;
    ASSERT_TRUE(gone.stop(SIGKILL, 10s)); // its process ends while no daemon runs
    EXPECT_EQ(pidfd_pid(stored[1]), -1);
    // The live action's start time made one that no longer matches: only the pidfd tells.
    {
        std::string changed = state;
        size_t at = changed.find("tag " + live_pid + " ");
        ASSERT_NE(at, std::string::npos) << state;
        size_t start_at = changed.find(' ', changed.find(' ', at + 4) + 1) + 1;
        size_t start_end = changed.find(' ', start_at);
        changed.replace(
            start_at, start_end - start_at,
            std::to_string(std::stoull(changed.substr(start_at, start_end - start_at)) + 1));
        std::ofstream(state_dir + "/queue", std::ios::trunc) << changed;
    }

    // Handed back in another order than they were stored, beside one the daemon never named.
    int stray = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t restarted =
        start_handing_back({stored[1], stray, stored[0]}, "action-1:action-stray:action-0",
                           {"NOTIFY_SOCKET=" + notify_path});
    ASSERT_GT(restarted, 0);
    std::optional<fdstore_receiver::notice> removed = manager.next_store_notice();
    ASSERT_TRUE(removed) << log();
    EXPECT_EQ(removed->text, "FDSTOREREMOVE=1\nFDNAME=action-1");
    EXPECT_EQ(removed->fd, -1);
    EXPECT_TRUE(wait_until([&] {
        return count_messages(log(), event_text(log_event::QUEUE_RESTORED, size_t{1}, size_t{2})) ==
               1;
    })) << log();
    EXPECT_EQ(count_messages(log(), stale_event(gone_untag)), 1) << log();
    ASSERT_EQ(control("LOAD"), "OK loaded");
    EXPECT_TRUE(
        wait_until([&] { return count_messages(log(), replayed_event(live_tag)) == 1; }, 15s))
        << log();
    const std::string payload = live_pid + " 2";
    EXPECT_EQ(journal(),
              (strings{"tag \"" + payload + "\" -> ok " + std::to_string(payload.size())}));
    // Replayed, the action leaves the queue, and its pidfd the store.
    removed = manager.next_store_notice();
    ASSERT_TRUE(removed) << log();
    EXPECT_EQ(removed->text, "FDSTOREREMOVE=1\nFDNAME=action-0");
    // The daemon held no descriptor it was handed: only its own remain (the stray one closed).
    std::string fd_dir = "/proc/" + std::to_string(restarted) + "/fd/";
    for (int fd : {3, 4, 5}) {
        char target[256] = {};
        ssize_t n = readlink((fd_dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        EXPECT_TRUE(n < 0 || (std::string_view(target) != "/dev/null" &&
                              !std::string_view(target).starts_with("anon_inode:[pidfd]")))
            << fd << " -> " << target;
    }
    kill(restarted, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(restarted, &status, 0), restarted);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    for (int fd : stored)
        close(fd);
    close(stray);
}
} // namespace
