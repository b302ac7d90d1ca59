// quelvarkctl names the processes of TAG and UNTAG by pidfd: the real client and the real daemon
// across pid namespaces, and `run` of a program that becomes root under the owner policy. Each
// scenario checks that the daemon holds no more descriptors after it than before: every pidfd
// it received was closed.

#include "ctl_harness.h"
#include "pid_namespaces.h"
#include "temp_dir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
const process_identity nobody{NOBODY, NOGROUP, {}};

// The pids of `name`'s line of /proc/<pid>/status, as the test sees them ("NSpid": the pid in
// each pid namespace from the test's down to the process's own).
std::vector<std::string> status_field(pid_t pid, std::string_view name) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':')
            continue;
        std::istringstream fields(line.substr(name.size() + 1));
        std::vector<std::string> values;
        for (std::string value; fields >> value;)
            values.push_back(value);
        return values;
    }
    return {};
}

// The first child of process `pid` (the first process of the namespace that unshare made).
pid_t first_child(pid_t pid) {
    const std::string id = std::to_string(pid);
    std::istringstream children(read_file("/proc/" + id + "/task/" + id + "/children"));
    pid_t child = -1;
    children >> child;
    return child;
}

// A command started by a test, its standard streams in files named from `base`; killed by its
// pid should it still run when the test ends.
class started_command {
  public:
    started_command(std::string base, child_spec launch, std::string_view input)
        : base_(std::move(base)) {
        write_whole(base_ + ".in", input);
        launch.in = to_file(base_ + ".in");
        launch.out = to_file(base_ + ".out");
        launch.err = to_file(base_ + ".err");
        if (int error = process_.start(launch); error != 0)
            ADD_FAILURE() << "cannot start " << launch.argv.front() << ": " << strerror(error);
    }

    pid_t pid() const { return process_.pid(); }
    std::string out() const { return read_file(base_ + ".out"); }
    std::string err() const { return read_file(base_ + ".err"); }
    // Its exit status once it has ended; -1 when it was still running after the bound, and
    // was then killed.
    int finish() {
        std::optional<int> status = process_.wait_exit(CTL_RUN_LIMIT);
        if (!status) {
            ADD_FAILURE() << "still running after the limit; killed";
            process_.stop(SIGKILL, SETTLE_BOUND);
        }
        return status.value_or(-1);
    }

  private:
    std::string base_;
    child_process process_;
};

// Creates a file when it goes, however the test ends, so that a program waiting for it ends.
class release_file {
  public:
    explicit release_file(std::string path) : path_(std::move(path)) {}
    ~release_file() { write_whole(path_, ""); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class CtlProcessIdentity : public Ctl {
  protected:
    // quelvarkctl --sock=<the daemon's socket> `args`, after the words of `before` (unshare's),
    // as `who`, started without waiting.
    started_command start_ctl_as(const std::vector<std::string>& before,
                                 const std::vector<std::string>& args,
                                 const std::optional<process_identity>& who = std::nullopt,
                                 std::string_view input = "") {
        child_spec launch;
        launch.argv = before;
        // A user other than the test's runs a copy that it can reach.
        const std::string ctl =
            who ? copy_for_other_users(QUELVARKCTL_PATH, dir) : QUELVARKCTL_PATH;
        for (const std::string& word : target_command(ctl))
            launch.argv.push_back(word);
        launch.argv.push_back("--sock=" + sock_path);
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = environment_without({"QUELVARK_SOCK"});
        launch.run_as = who;
        return started_command(dir + "/command" + std::to_string(++commands_), launch, input);
    }

    // Whether the daemon `pid` comes back to the `held` descriptors it had before the scenario.
    static bool back_to(pid_t daemon_pid, size_t held) {
        return wait_until([&] { return open_descriptors(daemon_pid) == held; });
    }

  private:
    int commands_ = 0;
};

// `run` inside a pid namespace: the program's pid there is not the daemon's, but its pidfd
// names it all the same, so the kernel is told the pid that the daemon (and the test) see, both
// to tag it and to untag it at the end.
TEST_F(CtlProcessIdentity, RunInAPidNamespaceTagsTheProgramByThePidTheDaemonSees) {
    if (std::string refusal = pid_namespace_refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
    start_daemon();
    const size_t held = open_descriptors(daemon.pid());
    release_file go(dir + "/go");
    started_command run = start_ctl_as(
        in_new_pid_namespace(), {"run", "mira", "--", "/bin/sh", "-c",
                                 "echo $$; until [ -e \"$0\" ]; do sleep 0.05; done", go.path()});

    ASSERT_TRUE(wait_until([&] { return !kernel->get(TAG_FILE).empty(); })) << run.err();
    const std::string tag = kernel->get(TAG_FILE);
    ASSERT_TRUE(tag.ends_with(" 2")) << tag;
    const std::string host_pid = tag.substr(0, tag.size() - 2);
    ASSERT_TRUE(wait_until([&] { return run.out().ends_with("\n"); })) << run.err();
    const std::string namespace_pid = run.out().substr(0, run.out().size() - 1);
    // The tagged pid is the program's as the test sees it, and the namespace's own is another.
    EXPECT_EQ(status_field(std::stoi(host_pid), "NSpid"),
              (std::vector<std::string>{host_pid, namespace_pid}));
    EXPECT_EQ(kernel->get(UNTAG_FILE), "") << "untagged while it runs";

    write_whole(go.path(), "");
    EXPECT_EQ(run.finish(), 0) << run.err();
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(kernel->get(UNTAG_FILE), host_pid);
    EXPECT_TRUE(back_to(daemon.pid(), held))
        << open_descriptors(daemon.pid()) << " now, " << held << " before";
}

// From another pid namespace a process cannot be named by number: a raw request that does so is
// refused, and tag or untag of a pid that has no process there (so no pidfd) says why in plain
// words. Nothing reaches the kernel.
TEST_F(CtlProcessIdentity, ANumberFromAnotherPidNamespaceIsRefused) {
    if (std::string refusal = pid_namespace_refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
    start_daemon();
    const size_t held = open_descriptors(daemon.pid());
    const std::string refused = "ERR pid namespace differs\n";
    const std::string no_pidfd = std::string(" by its number from another pid namespace, and no "
                                             "pidfd of it could be opened: ") +
                                 strerror(ESRCH) + "\n";
    struct number_case {
        std::vector<std::string> args;
        std::string input, out, err;
    };
    const std::vector<number_case> cases{
        {{"send"}, "TAG 2 mira\nUNTAG 2\nPING\n", refused + refused + "PONG\n", ""},
        {{"tag", "999", "mira"},
         "",
         "",
         "quelvarkctl: the daemon cannot take process 999" + no_pidfd},
        {{"untag", "999"}, "", "", "quelvarkctl: the daemon cannot take process 999" + no_pidfd},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.args.front());
        started_command ctl = start_ctl_as(in_new_pid_namespace(), c.args, std::nullopt, c.input);
        EXPECT_EQ(ctl.finish(), 1);
        EXPECT_EQ(ctl.out(), c.out);
        EXPECT_EQ(ctl.err(), c.err);
    }
    for (const char* file : WRITTEN_FILE_NAMES)
        EXPECT_EQ(kernel->get(file), "") << file;
    EXPECT_EQ(count_lines(log(), "client in another pid namespace"), 4) << log();
    EXPECT_TRUE(back_to(daemon.pid(), held));
}

// A daemon in a pid namespace of its own cannot see the processes outside it: a pidfd of one
// gets "ERR pid namespace differs", which quelvarkctl tells as the process being out of the
// daemon's sight; `run --strict` then does not start its program.
TEST_F(CtlProcessIdentity, AProcessOutOfTheDaemonsSightIsSaidToBe) {
    if (std::string refusal = pid_namespace_refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
    child_spec launch;
    launch.argv = in_new_pid_namespace();
    for (const std::string& word : target_command(QUELVARKD_PATH))
        launch.argv.push_back(word);
    launch.argv.insert(launch.argv.end(), {"--proc=" + kernel_dir, "--sock=" + sock_path});
    launch.env = environment_without({"QUELVARK_PROC", "QUELVARK_SOCK"});
    launch.err = to_file(log_path);
    child_process namespaced;
    ASSERT_EQ(namespaced.start(launch), 0);
    ASSERT_TRUE(wait_until([&] { return count_lines(read_file(log_path), "listening on") > 0; }))
        << read_file(log_path);
    const pid_t daemon_pid = first_child(namespaced.pid());
    ASSERT_GT(daemon_pid, 0);
    const size_t held = open_descriptors(daemon_pid);

    const std::string self = std::to_string(getpid());
    const std::string unseen =
        "the daemon cannot see process " + self + " (it runs in another pid namespace)\n";
    struct unseen_case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<unseen_case> cases{
        {{"tag", self, "mira"}, "quelvarkctl: " + unseen},
        {{"untag", self}, "quelvarkctl: " + unseen},
    };
    for (const unseen_case& c : cases) {
        SCOPED_TRACE(c.args.front());
        started_command ctl = start_ctl_as({}, c.args);
        EXPECT_EQ(ctl.finish(), 1);
        EXPECT_EQ(ctl.out(), "");
        EXPECT_EQ(ctl.err(), c.err);
    }
    started_command strict =
        start_ctl_as({}, {"run", "mira", "--strict", "--", "/bin/sh", "-c", "echo ran"});
    EXPECT_EQ(strict.finish(), 1);
    EXPECT_EQ(strict.out(), "") << "the program ran untagged";
    EXPECT_TRUE(strict.err().starts_with("quelvarkctl: not running /bin/sh untagged (--strict): "
                                         "the daemon cannot see process "))
        << strict.err();
    EXPECT_TRUE(strict.err().ends_with(" (it runs in another pid namespace)\n")) << strict.err();
    for (const char* file : WRITTEN_FILE_NAMES)
        EXPECT_EQ(kernel->get(file), "") << file;
    EXPECT_TRUE(back_to(daemon_pid, held));

    // unshare ignores SIGTERM and waits for its child, the daemon, which stops cleanly on it,
    // its socket removed, and whose exit status unshare passes on.
    ASSERT_EQ(kill(daemon_pid, SIGTERM), 0) << strerror(errno);
    EXPECT_EQ(namespaced.wait_exit(SETTLE_BOUND), 0) << read_file(log_path);
    EXPECT_FALSE(is_socket(sock_path));
}

// `run` of a program that becomes root, by a user under the owner policy: the user may tag it
// before it runs, may not untag it while it runs as root, and run's own untag at the end, of
// the program ended but not yet reaped, is let through.
TEST_F(CtlProcessIdentity, RunUntagsAProgramThatBecameRootUnderTheOwnerPolicy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to install a setuid program and run users";
    if (target_is_emulated()) GTEST_SKIP() << "a setuid program runs natively, not emulated";
    chmod(dir.c_str(), 0755); // the user reaches the socket and the program through it
    struct statvfs mount {};
    ASSERT_EQ(statvfs(dir.c_str(), &mount), 0) << strerror(errno);
    if (mount.f_flag & ST_NOSUID) GTEST_SKIP() << dir << " is on a file system mounted nosuid";
    const std::string program = dir + "/become-root";
    fs::copy_file(BECOME_ROOT_PATH, program);
    ASSERT_EQ(chown(program.c_str(), 0, 0), 0) << strerror(errno);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0) << strerror(errno);
    start_daemon({"--policy=owner"});
    const size_t held = open_descriptors(daemon.pid());

    release_file go(dir + "/go");
    started_command run = start_ctl_as({}, {"run", "mira", "--", program, go.path()}, nobody);
    ASSERT_TRUE(wait_until([&] { return !kernel->get(TAG_FILE).empty(); })) << run.err();
    const std::string tag = kernel->get(TAG_FILE);
    ASSERT_TRUE(tag.ends_with(" 2")) << tag;
    const std::string pid = tag.substr(0, tag.size() - 2);
    // Real, effective, saved and file-system user: root, out of the user's reach by kill(2)'s
    // rule, so the owner policy refuses the user while the program runs.
    ASSERT_TRUE(wait_until([&] {
        return status_field(std::stoi(pid), "Uid") == std::vector<std::string>(4, "0");
    })) << "the program did not become root: "
        << run.err();
    started_command untag = start_ctl_as({}, {"untag", pid}, nobody);
    EXPECT_EQ(untag.finish(), 1);
    EXPECT_EQ(untag.err(), "quelvarkctl: ERR permission denied\n");
    EXPECT_EQ(kernel->get(UNTAG_FILE), "");

    write_whole(go.path(), "");
    EXPECT_EQ(run.finish(), 0) << run.err();
    EXPECT_EQ(run.err(), "") << "no warning that the program may still be tagged";
    EXPECT_EQ(kernel->get(UNTAG_FILE), pid);
    EXPECT_EQ(count_lines(log(), "refused "), 1) << log();
    EXPECT_TRUE(back_to(daemon.pid(), held));
}
} // namespace
