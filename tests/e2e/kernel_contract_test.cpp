// The kernel contract: one list of tests of the real quelvarkd, quelvarkctl and libquelvark's
// example program on a kernel module, run against the simulated module (quelvark-simkernel
// with --resolve-pids, in `make test`) and against the real module, kernel/quelvark.ko, in a
// booted guest (`make test-kernel`), so that the simulator is shown to behave as the kernel
// does. Each test is written once against kernel_backend; each backend sets the module's
// parameters, unloads and loads it its own way.
//
// In the guest, the environment chooses the module and names the programs:
//   QUELVARK_CONTRACT_KERNEL=module   the module at /proc/quelvark, its parameters under
//                                     /sys/module/quelvark/parameters/ (unset: the simulator)
//   QUELVARK_MODULE=/path/quelvark.ko what `insmod` loads again after a test's `rmmod quelvark`
//   QUELVARKD=/bin/quelvarkd          the daemon (else this build's)
//   QUELVARKCTL=/bin/quelvarkctl      the client (else this build's)
//   QUELVARK_EXAMPLE=/bin/quelvark-example   quelvark(3)'s example program (else this build's)
// and TMPDIR (else /tmp) a writable directory. The program needs nothing else but `rmmod`,
// `insmod` and `unshare` in PATH (busybox's do): the processes it tags are copies of itself,
// exec'd under chosen names so that their comm shows whom a task line names.
//
// A test owns every process it tags; the only pid it names that it does not own is one above
// any pid_max, which no process can have.

#include "byte_escape.h"
#include "ctl_harness.h"
#include "daemon_harness.h"
#include "fuse_support.h"
#include "mount_table.h"
#include "simkernel_harness.h"
#include "status_text.h"
#include "target_program.h"
#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
using strings = std::vector<std::string>;

// The agents of every test: ids that differ from their positions, so that an id and a
// position cannot be confused.
constexpr const char* CONTRACT_AGENTS = "3:mira:worker,8:paintr:render,5:brood-00:sched";
constexpr int MIRA = 3;
constexpr int PAINTR = 8;
constexpr size_t AGENT_COUNT = 3;
// Above any pid_max (at most 2^22): no process has it.
constexpr pid_t NO_PROCESS_PID = 2147480812;
constexpr auto PROGRAM_LIMIT = 20s;      // a program a test runs is killed after this
constexpr auto REPLAY_BOUND = 30s;       // for an idle tick or two, on a loaded machine
constexpr int HELPER_UNTIL_LIMIT_S = 60; // a target process ends by itself after this
constexpr const char* HELPER_UNTIL = "--contract-until";   // run until a path exists
constexpr const char* HELPER_SEND = "--contract-send";     // one request line by number
constexpr const char* HELPER_COMM = "--contract-comm";     // take a comm, then run until a path
constexpr const char* HELPER_NESTED = "--contract-nested"; // tag a thread and a nested process

std::string program(const char* variable, const char* built) {
    const char* named = getenv(variable);
    return named && *named ? named : built;
}

std::string self_path() {
    return fs::read_symlink("/proc/self/exe");
}

// The words that run a command as the first process of a new pid namespace with a /proc of
// its own, in the options that busybox's unshare and util-linux's both take; none where
// unshare is missing or refused.
strings in_pid_namespace() {
    const std::string unshare = find_in_path("unshare");
    if (unshare.empty()) return {};
    const strings in_namespace = {unshare, "-p", "-f", "--mount-proc"};
    child_spec probe;
    probe.argv = in_namespace;
    probe.argv.insert(probe.argv.end(), {self_path(), HELPER_UNTIL, "/"});
    probe.err = to_file("/dev/null");
    return run_to_end(probe, PROGRAM_LIMIT) == 0 ? in_namespace : strings{};
}

// One open, one write of the whole value, one close, as the daemon and root's `echo` write a
// control file or a parameter: 0 or the errno.
int write_once(const std::string& path, const std::string& value) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n = write(fd, value.data(), value.size());
    int error = n == static_cast<ssize_t>(value.size()) ? 0 : n < 0 ? errno : EIO;
    close(fd);
    return error;
}

// --- the two kinds of module -------------------------------------------------------------

class kernel_backend {
  public:
    virtual ~kernel_backend() = default;
    // The module's control directory, the daemon's --proc.
    virtual std::string directory() const = 0;
    // A module parameter written as root writes it: 0, or the errno of the refusal.
    virtual int set_parameter(const std::string& name, const std::string& value) = 0;
    virtual void unload() = 0;
    // Loaded afresh, as insmod does: mode phone, no tags, the contract's agents.
    virtual void load() = 0;
    // The path of the control file `name`.
    std::string file(std::string_view name) const { return directory() + "/" + std::string(name); }
    std::string status() const { return read_file(file(STATUS_FILE)); }

    // The `agents` parameter; false when the module refused the list (EINVAL).
    bool set_agents(const std::string& list) {
        int error = set_parameter("agents", list);
        EXPECT_TRUE(error == 0 || error == EINVAL) << strerror(error);
        return error == 0;
    }
    // The `fail_writes` parameter: every write of tag, untag and mode fails with `error`; 0
    // clears it.
    void fail_writes(int error) {
        EXPECT_EQ(set_parameter("fail_writes", std::to_string(error)), 0);
    }
    void set_status_padding(size_t bytes) {
        EXPECT_EQ(set_parameter("status_padding", std::to_string(bytes)), 0);
    }
};

// quelvark-simkernel, resolving pids as the kernel does, on a mount point in `dir`.
class simulator_backend : public kernel_backend {
  public:
    explicit simulator_backend(const std::string& dir)
        : mount_dir_(dir + "/kernel"), control_(dir + "/sim.sock") {
        fs::create_directory(mount_dir_);
    }
    ~simulator_backend() override {
        if (simulator_.running()) simulator_.stop();
        if (!wait_unmounted(mount_dir_)) ADD_FAILURE() << "the simulator left its mount behind";
    }

    // Empty when started, else why not (`skip`: FUSE cannot be used here).
    std::string start(const std::string& log_path, bool& skip) {
        switch (simulator_.start(mount_dir_, control_, log_path,
                                 {std::string("--agents=") + CONTRACT_AGENTS, "--resolve-pids"})) {
        case simkernel_process::start_result::running:
            return {};
        case simkernel_process::start_result::cannot_mount:
            skip = true;
            return "FUSE cannot be mounted here: " + simulator_.log();
        case simkernel_process::start_result::failed:
            break;
        }
        return "the simulator did not start: " + simulator_.log();
    }

    std::string directory() const override { return mount_dir_; }
    // PARAM answers "OK" or "ERR <errno name>".
    int set_parameter(const std::string& name, const std::string& value) override {
        std::string reply = sim_request(control_, "PARAM " + name + " " + value);
        if (reply == "OK") return 0;
        for (auto [error, shown] : {std::pair{EINVAL, "ERR EINVAL"}, {ERANGE, "ERR ERANGE"}})
            if (reply == shown) return error;
        ADD_FAILURE() << "PARAM " << name << " " << value << ": " << reply;
        return -1;
    }
    void unload() override { EXPECT_EQ(sim_request(control_, "UNLOAD"), "OK unloaded"); }
    // RESET is the simulator's insmod: its start state, the agents of --agents.
    void load() override { EXPECT_EQ(sim_request(control_, "RESET"), "OK reset"); }

  private:
    std::string mount_dir_, control_;
    simkernel_process simulator_;
};

// The real module, loaded in this (guest) kernel.
class module_backend : public kernel_backend {
  public:
    static constexpr const char* PARAMETERS = "/sys/module/quelvark/parameters/";

    // Empty when the module is loaded with the contract's agents, else why not.
    std::string prepare() {
        if (!fs::exists(directory())) load();
        if (!fs::exists(directory())) return "the module is not loaded and insmod failed";
        if (!set_agents(CONTRACT_AGENTS)) return "the module refused the agent list";
        fail_writes(0);
        set_status_padding(0);
        if (write_once(file(MODE_FILE), "phone") != 0) return "cannot set mode phone";
        return {};
    }

    std::string directory() const override { return "/proc/quelvark"; }
    int set_parameter(const std::string& name, const std::string& value) override {
        return write_once(PARAMETERS + name, value);
    }
    void unload() override { EXPECT_EQ(run({find_in_path("rmmod"), "quelvark"}), 0); }
    void load() override {
        const char* module = getenv("QUELVARK_MODULE");
        ASSERT_TRUE(module && *module) << "QUELVARK_MODULE names no module to load";
        EXPECT_EQ(run({find_in_path("insmod"), module, std::string("agents=") + CONTRACT_AGENTS}),
                  0);
    }

  private:
    static std::optional<int> run(const std::vector<std::string>& argv) {
        child_spec launch;
        launch.argv = argv;
        return run_to_end(launch, PROGRAM_LIMIT);
    }
};

bool against_module() {
    const char* kernel = getenv("QUELVARK_CONTRACT_KERNEL");
    return kernel && std::string_view(kernel) == "module";
}

// --- what the status text says ----------------------------------------------------------

struct task_line {
    int agent;
    std::string comm;
    bool operator==(const task_line&) const = default;
};
std::ostream& operator<<(std::ostream& os, const task_line& t) {
    return os << "{agent " << t.agent << ", " << t.comm << "}";
}
using task_table = std::map<pid_t, task_line>;

// The "task <pid> <agent id> <comm>" lines of a status text, by pid; the comm is the rest of
// the line, blanks and all.
task_table tasks_in(const std::string& status) {
    task_table tasks;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("task ")) continue;
        std::istringstream fields(line.substr(5));
        pid_t pid = 0;
        task_line task{};
        if (fields >> pid >> task.agent && fields.get() == ' ') {
            std::getline(fields, task.comm); // none for an empty comm
            tasks[pid] = task;
        } else
            ADD_FAILURE() << "a task line of another shape: " << line;
    }
    return tasks;
}

// The word of the status text's first line, "mode <mode>".
std::string mode_in(const std::string& status) {
    if (!status.starts_with("mode ")) return "(no mode line: " + status.substr(0, 40) + ")";
    return status.substr(5, status.find('\n') - 5);
}

// --- processes the tests own -------------------------------------------------------------

struct program_result {
    std::optional<int> status; // nullopt: still running at the limit, and killed
    std::string out, err;
};
std::ostream& operator<<(std::ostream& os, const program_result& r) {
    return os << "status " << (r.status ? std::to_string(*r.status) : "none") << ", out:\n"
              << r.out << "err:\n"
              << r.err;
}

// A program started by a test, its output in files named from `base`.
class started_program {
  public:
    started_program(std::string base, child_spec launch) : base_(std::move(base)) {
        launch.out = to_file(base_ + ".out");
        launch.err = to_file(base_ + ".err");
        if (int error = process_.start(launch); error != 0)
            ADD_FAILURE() << "cannot start " << launch.argv.front() << ": " << strerror(error);
    }
    pid_t pid() const { return process_.pid(); }
    program_result finish() {
        program_result r;
        r.status = process_.wait_exit(PROGRAM_LIMIT);
        if (!r.status) process_.stop(SIGKILL, SETTLE_BOUND);
        r.out = read_file(base_ + ".out");
        r.err = read_file(base_ + ".err");
        return r;
    }

  private:
    std::string base_;
    child_process process_;
};

class KernelContract : public DaemonFixture {
  protected:
    void SetUp() override {
        // The programs are this build's, for the target, and the kernel's contract is the
        // building machine's or the guest's: under qemu-user (the ARM builds) the processes
        // tagged, their names and their pid namespaces would be the emulator's.
        if (target_is_emulated())
            GTEST_SKIP() << "the kernel's contract is shown natively and in the guest, not "
                            "under qemu-user";
        make_test_dir("quelvark-contract");
        if (HasFatalFailure()) return;
        // Other users reach the socket, the client and the target program through it.
        chmod(dir.c_str(), 0755);
        if (against_module()) {
            auto module = std::make_unique<module_backend>();
            std::string why = module->prepare();
            kernel = std::move(module);
            ASSERT_EQ(why, "");
        } else {
            if (std::optional<std::string> why = fuse_unusable_reason())
                GTEST_SKIP() << "FUSE is not usable here (" << *why << ")";
            auto simulator = std::make_unique<simulator_backend>(dir);
            bool skip = false;
            std::string why = simulator->start(dir + "/sim.log", skip);
            kernel = std::move(simulator);
            if (skip) GTEST_SKIP() << why;
            ASSERT_EQ(why, "");
        }
        kernel_dir = kernel->directory();
        target_copy_ = copy_for_other_users(self_path(), dir);
        ctl_copy_ = copy_for_other_users(program("QUELVARKCTL", QUELVARKCTL_PATH), dir);
    }

    void TearDown() override {
        stop_daemon_at_end();
        if (kernel && against_module()) {
            // The next test finds the module loaded, without faults.
            if (!fs::exists(kernel->directory())) kernel->load();
            kernel->fail_writes(0);
            kernel->set_status_padding(0);
        }
        kernel.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // The daemon as the fixture starts it, this system's copy, on the kernel under test; it
    // has read the kernel's agents once.
    void start_daemon(const std::vector<std::string>& extra = {}) {
        daemon.set_program(program("QUELVARKD", QUELVARKD_PATH));
        DaemonFixture::start_daemon(extra);
        if (HasFatalFailure()) return;
        ASSERT_EQ(count_messages(log(), event_text(log_event::AGENTS_RESOLVED, AGENT_COUNT)), 1)
            << log();
    }

    // The daemon's replies to STATUS and PING sent at once: the STATUS reply has no length, and
    // the PONG shows where it ended.
    std::string status_then_pong() const {
        client c(sock_path);
        c.send("STATUS\nPING\n");
        c.shut_write();
        return c.read_to_end().value_or("(the daemon kept the connection open)");
    }

    // The actions PENDING lists, oldest first, without their ages.
    strings pending() const {
        client c(sock_path);
        c.send(std::string(PENDING_REQUEST) + "\n");
        c.shut_write();
        strings lines = lines_of(c.read_to_end().value_or(""));
        EXPECT_TRUE(lines.size() >= 2 && lines.front() == "OK" && lines.back() == "END")
            << testing::PrintToString(lines);
        strings actions;
        for (size_t i = 1; i + 1 < lines.size(); ++i)
            actions.push_back(lines[i].substr(lines[i].find(' ') + 1));
        return actions;
    }

    task_table tasks() const { return tasks_in(kernel->status()); }

    // A process of the test's, `name` its comm: a copy of this program that names itself (an
    // emulator that runs it, qemu-user for the ARM builds, would otherwise lend it its own
    // name) and waits until `until` exists (or its own limit passes).
    child_spec target_spec(const std::string& name, const std::string& until) {
        child_spec launch;
        launch.argv = {target_copy_, HELPER_COMM, name, until};
        return launch;
    }
    // Started, and known by its comm.
    child_process target(const std::string& name,
                         std::optional<process_identity> run_as = std::nullopt) {
        child_spec launch = target_spec(name, dir + "/never");
        launch.run_as = std::move(run_as);
        child_process process;
        EXPECT_EQ(process.start(launch), 0);
        std::string comm_path = "/proc/" + std::to_string(process.pid()) + "/comm";
        EXPECT_TRUE(wait_until([&] { return read_file(comm_path) == name + "\n"; }))
            << read_file(comm_path);
        return process;
    }

    // Started, its comm set to `comm` by the process itself (prctl), which may hold any byte
    // but NUL.
    child_process target_with_comm(const std::string& comm) {
        child_spec launch;
        launch.argv = {target_copy_, HELPER_COMM, comm, dir + "/never"};
        child_process process;
        EXPECT_EQ(process.start(launch), 0);
        std::string comm_path = "/proc/" + std::to_string(process.pid()) + "/comm";
        EXPECT_TRUE(wait_until([&] { return read_file(comm_path) == comm + "\n"; }))
            << read_file(comm_path);
        return process;
    }

    // quelvarkctl on the daemon's socket with `args`, as the test or as `run_as`.
    started_program start_ctl(const strings& args,
                              std::optional<process_identity> run_as = std::nullopt) {
        child_spec launch;
        launch.argv = {ctl_copy_, "--sock=" + sock_path};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.run_as = std::move(run_as);
        return started_program(dir + "/run" + std::to_string(++runs_), launch);
    }
    program_result ctl(const strings& args, std::optional<process_identity> run_as = std::nullopt) {
        return start_ctl(args, std::move(run_as)).finish();
    }
    started_program start_program(child_spec launch) {
        return started_program(dir + "/run" + std::to_string(++runs_), std::move(launch));
    }

    // The replay and drop lines of the daemon's log, in order.
    strings replay_events() const {
        strings found;
        for (const std::string& message : log_messages(daemon.log()))
            if (is_event(message, log_event::REPLAYED) ||
                is_event(message, log_event::DROPPED_STALE) ||
                is_event(message, log_event::DROPPED_REFUSED))
                found.push_back(message);
        return found;
    }
    int split_brain_entries() const {
        return count_events(daemon.log(), log_event::ENTERING_SPLIT_BRAIN);
    }

    std::unique_ptr<kernel_backend> kernel;

  private:
    std::string target_copy_, ctl_copy_;
    int runs_ = 0;
};

// Every command through the daemon, each read back from the module's status: the right task,
// by its comm, tagged to the right agent; a task tagged again takes the new agent; untag and
// mode likewise; STATUS passes the module's text on.
TEST_F(KernelContract, CommandsThroughTheDaemonReadBackFromStatus) {
    start_daemon();
    child_process alpha = target("kc-alpha");
    child_process beta = target("kc-beta");
    const std::string a = std::to_string(alpha.pid()), b = std::to_string(beta.pid());

    struct step {
        std::string request;
        task_table after;
    };
    const std::vector<step> steps = {
        {"TAG " + a + " mira", {{alpha.pid(), {MIRA, "kc-alpha"}}}},
        {"TAG " + b + " PAINTR",
         {{alpha.pid(), {MIRA, "kc-alpha"}}, {beta.pid(), {PAINTR, "kc-beta"}}}},
        {"TAG " + a + " paintr",
         {{alpha.pid(), {PAINTR, "kc-alpha"}}, {beta.pid(), {PAINTR, "kc-beta"}}}},
        {"UNTAG " + a, {{beta.pid(), {PAINTR, "kc-beta"}}}},
        {"UNTAG " + a, {{beta.pid(), {PAINTR, "kc-beta"}}}}, // live and untagged: a success
    };
    for (const step& s : steps) {
        EXPECT_EQ(ask(s.request), "OK") << s.request;
        EXPECT_EQ(tasks(), s.after) << s.request << "\n" << kernel->status();
    }
    EXPECT_EQ(
        count_messages(daemon.log(), event_text(log_event::TAGGED, alpha.pid(), MIRA, "mira")), 1)
        << daemon.log();

    for (const char* mode : {"gaming", "phone"}) {
        EXPECT_EQ(ask(std::string("MODE ") + mode), "OK");
        EXPECT_EQ(mode_in(kernel->status()), mode);
    }

    std::string reply = status_then_pong();
    const std::string text = kernel->status();
    EXPECT_EQ(reply, "OK\n" + text + "\nEND\nPONG\n");
    EXPECT_EQ(split_brain_entries(), 0) << daemon.log();
}

// The same through quelvarkctl: tag, untag, mode and status, and run, whose program is tagged
// while it runs and untagged when it ends.
TEST_F(KernelContract, CommandsThroughQuelvarkctlReadBackFromStatus) {
    start_daemon();
    child_process alpha = target("kc-alpha");
    const std::string a = std::to_string(alpha.pid());

    program_result r = ctl({"tag", a, "mira"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(tasks(), (task_table{{alpha.pid(), {MIRA, "kc-alpha"}}})) << kernel->status();
    r = ctl({"untag", a});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(tasks(), task_table{}) << kernel->status();
    for (const char* mode : {"gaming", "phone"}) {
        r = ctl({"mode", mode});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(mode_in(kernel->status()), mode);
    }
    r = ctl({"status"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, kernel->status());

    const std::string done = dir + "/run-done";
    child_spec program = target_spec("kc-run", done);
    strings args{"run", "paintr", "--"};
    args.insert(args.end(), program.argv.begin(), program.argv.end());
    started_program run = start_ctl(args);
    pid_t tagged = 0;
    EXPECT_TRUE(wait_until([&] {
        for (const auto& [pid, task] : tasks())
            if (task == task_line{PAINTR, "kc-run"}) tagged = pid;
        return tagged != 0;
    })) << kernel->status();
    EXPECT_EQ(tasks().size(), 1u) << kernel->status();
    write_whole(done, "");
    r = run.finish();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(tasks(), task_table{}) << "untagged when it ended\n" << kernel->status();
}

// A pid that no process has: the kernel's ESRCH is a refusal. No split-brain, nothing queued.
TEST_F(KernelContract, PidThatNoProcessHasIsRefusedNotQueued) {
    start_daemon();
    const std::string pid = std::to_string(NO_PROCESS_PID);
    for (const std::string& request : {"TAG " + pid + " mira", "UNTAG " + pid})
        EXPECT_EQ(ask(request), "ERR kernel refused") << request;
    EXPECT_EQ(count_events(daemon.log(), log_event::KERNEL_REFUSED), 2) << daemon.log();
    EXPECT_EQ(split_brain_entries(), 0) << daemon.log();
    EXPECT_EQ(pending(), strings{});
    EXPECT_EQ(tasks(), task_table{}) << kernel->status();
    EXPECT_TRUE(ask("STATUS").starts_with("OK"));
}

// A process names itself (comm) with a line feed and what reads as an agent line: the task
// line shows the line feed and the backslash escaped, as /proc/PID/status does, so the
// daemon's agent table, reread from the status text, gains no agent. An empty comm is shown
// as nothing.
TEST_F(KernelContract, ACommCannotForgeAStatusLine) {
    start_daemon();
    struct comm_case {
        std::string comm, shown;
    };
    const std::vector<comm_case> cases = {
        {"k\n7 fk role=w", "k\\n7 fk role=w"},    // a line feed, then an agent line
        {"b\\n7 fk role=w", "b\\\\n7 fk role=w"}, // a backslash, not an escape
        {"\n6 fj role=w\n", "\\n6 fj role=w\\n"},
        {"", ""},
    };
    std::vector<child_process> processes;
    task_table expected;
    for (const comm_case& c : cases) {
        processes.push_back(target_with_comm(c.comm));
        const pid_t pid = processes.back().pid();
        EXPECT_EQ(ask("TAG " + std::to_string(pid) + " mira"), "OK") << escaped(c.comm);
        expected[pid] = {MIRA, c.shown};
    }
    const std::string status = kernel->status();
    EXPECT_EQ(tasks_in(status), expected) << status;
    EXPECT_EQ(static_cast<size_t>(std::count(status.begin(), status.end(), '\n')),
              1 + AGENT_COUNT + cases.size())
        << "one line per task\n"
        << status;

    // An idle tick rereads the agents from that text: still the three.
    ASSERT_TRUE(wait_until(
        [&] { return count_events(daemon.log(), log_event::AGENTS_RESOLVED) >= 2; }, REPLAY_BOUND))
        << daemon.log();
    for (const std::vector<std::string>& resolved :
         events_in(daemon.log(), log_event::AGENTS_RESOLVED))
        EXPECT_EQ(resolved, strings{std::to_string(AGENT_COUNT)}) << daemon.log();
    const std::string pid = std::to_string(processes.front().pid());
    for (const char* forged : {"fk", "fj"})
        EXPECT_EQ(ask("TAG " + pid + " " + forged),
                  std::string("ERR unknown agent '") + forged + "'");
    EXPECT_EQ(tasks(), expected) << kernel->status();
}

// The control files as the module makes them: tag, untag and mode written by root only,
// status read by anyone; the mode is read from status, never from its own file.
TEST_F(KernelContract, ControlFilesAreWriteOnlyButStatus) {
    const std::map<std::string, mode_t> permissions = {
        {TAG_FILE, 0200}, {UNTAG_FILE, 0200}, {MODE_FILE, 0200}, {STATUS_FILE, 0444}};
    for (const auto& [name, bits] : permissions) {
        struct stat st {};
        ASSERT_EQ(stat(kernel->file(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, bits) << name;
    }
    for (const char* name : WRITTEN_FILE_NAMES) {
        // Root may open a file that has no read permission, but it still cannot be read.
        int fd = open(kernel->file(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char byte;
        EXPECT_LT(read(fd, &byte, 1), 0) << name;
        close(fd);
    }
}

// Payloads written straight to the files, as the module reads them: a number may have any
// count of leading zeros while the whole write stays under 32 bytes; one trailing line feed
// and nothing else around a value; no sign on a pid or an agent id.
TEST_F(KernelContract, PayloadsWrittenStraightToTheFilesAsTheModuleReadsThem) {
    child_process alpha = target("kc-alpha");
    const std::string a = std::to_string(alpha.pid());
    const std::string mira = std::to_string(MIRA), paintr = std::to_string(PAINTR);
    // `a` zero-padded to `digits` digits.
    auto padded = [&](size_t digits) { return std::string(digits - a.size(), '0') + a; };
    struct write_case {
        std::string file, payload;
        int error;
        task_table after;
    };
    const task_table none, as_mira{{alpha.pid(), {MIRA, "kc-alpha"}}},
        as_paintr{{alpha.pid(), {PAINTR, "kc-alpha"}}};
    const std::vector<write_case> cases = {
        {TAG_FILE, padded(29) + " " + mira, 0, as_mira}, // 31 bytes
        {UNTAG_FILE, padded(31), 0, none},
        {TAG_FILE, padded(27) + " 0" + paintr + "\n", 0, as_paintr}, // 31 bytes with the line feed
        {TAG_FILE, padded(30) + " " + mira, EINVAL, as_paintr},      // 32 bytes
        {UNTAG_FILE, padded(32), EINVAL, as_paintr},
        {UNTAG_FILE, a + "\n", 0, none},
        {TAG_FILE, "+" + a + " " + mira, EINVAL, none},
        {TAG_FILE, a + " +" + mira, EINVAL, none},
        {TAG_FILE, a + "  " + mira, EINVAL, none},
        {TAG_FILE, a + " " + mira + "\n\n", EINVAL, none},
        {TAG_FILE, a + " " + mira + " ", EINVAL, none},
        {TAG_FILE, a + " 2147483648", EINVAL, none},
        {MODE_FILE, "gaming ", EINVAL, none},
        {MODE_FILE, "gaming\n", 0, none},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.file + " " + escaped(c.payload));
        EXPECT_EQ(write_once(kernel->file(c.file), c.payload), c.error);
        EXPECT_EQ(tasks(), c.after) << kernel->status();
    }
    EXPECT_EQ(mode_in(kernel->status()), "gaming");
}

// The numeric parameters as the kernel reads an int (fail_writes) and an unsigned int
// (status_padding): a leading '+' and leading zeros taken, a value beyond the type ERANGE, one
// beyond the parameter's bounds EINVAL, the old value kept on a refusal.
TEST_F(KernelContract, NumericParametersAsTheKernelReadsThem) {
    struct parameter_case {
        std::string name, value;
        int error;
    };
    const std::vector<parameter_case> cases = {
        {"fail_writes", "+0", 0},
        {"fail_writes", "-1", EINVAL},
        {"fail_writes", "4096", EINVAL},
        {"fail_writes", "2147483648", ERANGE},
        {"fail_writes", "5x", EINVAL},
        {"fail_writes", "++5", EINVAL},
        {"status_padding", "+0", 0},
        {"status_padding", "-1", EINVAL},
        {"status_padding", "1048577", EINVAL},
        {"status_padding", "4294967296", ERANGE},
        {"status_padding", "0000000000000000000000000000001", 0},
    };
    for (const parameter_case& c : cases)
        EXPECT_EQ(kernel->set_parameter(c.name, c.value), c.error)
            << c.name << " " << escaped(c.value);
    EXPECT_TRUE(kernel->status().ends_with("\n#")) << "one byte of padding";
    kernel->set_status_padding(0);

    child_process alpha = target("kc-alpha");
    const std::string tag = kernel->file(TAG_FILE);
    const std::string payload = std::to_string(alpha.pid()) + " " + std::to_string(MIRA);
    ASSERT_EQ(kernel->set_parameter("fail_writes", "+5"), 0);
    EXPECT_EQ(write_once(tag, payload), EIO);
    EXPECT_EQ(kernel->set_parameter("fail_writes", "x"), EINVAL);
    EXPECT_EQ(write_once(tag, payload), EIO) << "the old value kept";
    kernel->fail_writes(0);
    EXPECT_EQ(write_once(tag, payload), 0);
    EXPECT_EQ(tasks(), (task_table{{alpha.pid(), {MIRA, "kc-alpha"}}})) << kernel->status();
}

// An agent removed from the module's list since the daemon last read it: the module's EINVAL
// is the same refusal. One connection is held throughout, so that no idle tick rereads the
// list in between.
TEST_F(KernelContract, AgentRemovedSinceTheLastRefreshIsRefusedNotQueued) {
    start_daemon();
    child_process alpha = target("kc-alpha");
    client c(sock_path);
    ASSERT_EQ(c.ask("PING\n"), "PONG\n");
    ASSERT_TRUE(kernel->set_agents("3:mira:worker,5:brood-00:sched"));
    EXPECT_EQ(c.ask("TAG " + std::to_string(alpha.pid()) + " paintr\n"), "ERR kernel refused\n");
    c.send("PENDING\n");
    EXPECT_EQ(c.read_lines(2), "OK\nEND\n") << daemon.log();
    EXPECT_EQ(split_brain_entries(), 0) << daemon.log();
    EXPECT_EQ(tasks(), task_table{}) << kernel->status();
    // The agent still listed is tagged.
    EXPECT_EQ(c.ask("TAG " + std::to_string(alpha.pid()) + " mira\n"), "OK\n");
    EXPECT_EQ(tasks(), (task_table{{alpha.pid(), {MIRA, "kc-alpha"}}})) << kernel->status();
}

// A malformed agent list is refused and the old one kept.
TEST_F(KernelContract, MalformedAgentListIsRefusedAndTheOldOneKept) {
    const std::string before = kernel->status();
    std::string seventeen;
    for (int id = 1; id <= 17; ++id) {
        if (id > 1) seventeen += ',';
        seventeen.append(std::to_string(id)).append(":a").append(std::to_string(id)).append(":r");
    }
    for (const std::string& list :
         {std::string("3:mira"), std::string("x:mira:worker"), std::string("+3:mira:worker"),
          std::string("3:mira:wo:rk"), std::string("3:mira:worker,3:paintr:render"),
          std::string("2147483648:mira:worker"), seventeen})
        EXPECT_FALSE(kernel->set_agents(list)) << list;
    EXPECT_EQ(kernel->status(), before);
}

// fail_writes=5: every write fails with EIO, the daemon enters split-brain and queues; once
// cleared, the next idle tick replays the actions in order.
TEST_F(KernelContract, FailedWritesAreQueuedAndReplayedOnceCleared) {
    start_daemon();
    child_process alpha = target("kc-alpha");
    const std::string tag = "TAG " + std::to_string(alpha.pid()) + " mira";
    kernel->fail_writes(EIO);
    EXPECT_EQ(ask(tag), "OK queued (split-brain)");
    EXPECT_EQ(ask("MODE gaming"), "OK queued (split-brain)");
    EXPECT_EQ(split_brain_entries(), 1) << daemon.log();
    EXPECT_EQ(pending(), (strings{tag, "MODE gaming"}));
    EXPECT_EQ(tasks(), task_table{}) << kernel->status();
    EXPECT_EQ(mode_in(kernel->status()), "phone");

    kernel->fail_writes(0);
    ASSERT_TRUE(daemon.wait_for_message(replayed_event("MODE gaming"), REPLAY_BOUND))
        << daemon.log();
    EXPECT_EQ(replay_events(), (strings{replayed_event(tag), replayed_event("MODE gaming")}));
    EXPECT_EQ(tasks(), (task_table{{alpha.pid(), {MIRA, "kc-alpha"}}})) << kernel->status();
    EXPECT_EQ(mode_in(kernel->status()), "gaming");
    EXPECT_EQ(pending(), strings{});
}

// The module unloaded under the running daemon: split-brain, the actions queued in order.
// Loaded again, the next idle tick replays them in order; a queued TAG whose process exited
// meanwhile is dropped as stale, and lands on no other process.
TEST_F(KernelContract, UnloadQueuesAndReloadReplaysInOrderDroppingTheExited) {
    start_daemon();
    child_process alpha = target("kc-alpha");
    child_process beta = target("kc-beta");
    child_process gamma = target("kc-gamma");
    const strings queued = {"TAG " + std::to_string(alpha.pid()) + " mira", "MODE gaming",
                            "TAG " + std::to_string(beta.pid()) + " paintr",
                            "TAG " + std::to_string(gamma.pid()) + " paintr"};
    kernel->unload();
    ASSERT_FALSE(fs::exists(kernel->file(STATUS_FILE)));
    for (const std::string& request : queued)
        EXPECT_EQ(ask(request), "OK queued (split-brain)") << request;
    EXPECT_EQ(split_brain_entries(), 1) << daemon.log();
    EXPECT_EQ(pending(), queued);
    ASSERT_TRUE(ask("STATUS").starts_with("ERR kernel unreachable"));

    const pid_t gone = beta.pid();
    beta.stop(SIGKILL, SETTLE_BOUND);
    kernel->load();
    ASSERT_TRUE(daemon.wait_for_message(replayed_event(queued[3]), REPLAY_BOUND)) << daemon.log();
    EXPECT_EQ(replay_events(), (strings{replayed_event(queued[0]), replayed_event(queued[1]),
                                        stale_event(queued[2]), replayed_event(queued[3])}));
    const std::string status = kernel->status();
    EXPECT_EQ(tasks_in(status),
              (task_table{{alpha.pid(), {MIRA, "kc-alpha"}}, {gamma.pid(), {PAINTR, "kc-gamma"}}}))
        << "the exited process's tag reached no one\n"
        << status;
    EXPECT_EQ(tasks_in(status).count(gone), 0u);
    EXPECT_EQ(mode_in(status), "gaming");
    EXPECT_EQ(pending(), strings{});
}

// A client in a pid namespace of its own: a TAG that names a process by number is refused
// (the number would name another process in the daemon's namespace: here one of the test's,
// so that a wrong acceptance shows without touching anyone else's). The same client through
// `quelvarkctl run`, which names its program by pidfd, has the right task tagged.
TEST_F(KernelContract, ClientInAnotherPidNamespaceIsRefusedByNumberAndServedByPidfd) {
    const strings in_namespace = in_pid_namespace();
    if (in_namespace.empty()) GTEST_SKIP() << "unshare -p -f --mount-proc cannot be run here";
    start_daemon();
    child_process alpha = target("kc-alpha");

    child_spec by_number;
    by_number.argv = in_namespace;
    by_number.argv.insert(by_number.argv.end(), {self_path(), HELPER_SEND, sock_path,
                                                 "TAG " + std::to_string(alpha.pid()) + " mira"});
    program_result r = start_program(by_number).finish();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "ERR pid namespace differs\n") << r;
    EXPECT_EQ(tasks(), task_table{}) << kernel->status();

    const std::string done = dir + "/ns-done";
    child_spec target_program = target_spec("kc-nsrun", done);
    child_spec by_pidfd;
    by_pidfd.argv = in_namespace;
    by_pidfd.argv.insert(by_pidfd.argv.end(), {program("QUELVARKCTL", QUELVARKCTL_PATH),
                                               "--sock=" + sock_path, "run", "mira", "--"});
    by_pidfd.argv.insert(by_pidfd.argv.end(), target_program.argv.begin(),
                         target_program.argv.end());
    started_program run = start_program(by_pidfd);
    pid_t tagged = 0;
    EXPECT_TRUE(wait_until([&] {
        for (const auto& [pid, task] : tasks())
            if (task.comm == "kc-nsrun") tagged = pid;
        return tagged != 0;
    })) << kernel->status();
    if (tagged != 0) {
        EXPECT_EQ(tasks(), (task_table{{tagged, {MIRA, "kc-nsrun"}}})) << kernel->status();
        // The task line names it as the daemon's namespace sees it: a process two namespaces
        // deep, the test's and its own.
        std::istringstream status(read_file("/proc/" + std::to_string(tagged) + "/status"));
        std::string nspid;
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("NSpid:")) nspid = line;
        std::istringstream fields(nspid.substr(std::min(nspid.size(), size_t{6})));
        strings pids;
        for (std::string p; fields >> p;)
            pids.push_back(p);
        EXPECT_EQ(pids.size(), 2u) << nspid;
    }
    write_whole(done, "");
    r = run.finish();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(tasks(), task_table{}) << kernel->status();
}

// A writer and reader in a pid namespace of its own, straight on the files, as the kernel
// resolves and shows pids: it tags one of its threads by its thread id and a process one
// namespace further down by its number in the writer's namespace; its status shows both by
// those numbers and leaves out a task of the test's namespace, which it cannot see. The test's
// status shows all three by their own pids.
TEST_F(KernelContract, AnotherPidNamespaceSeesItsOwnTasksAndThoseNestedBelow) {
    const strings in_namespace = in_pid_namespace();
    if (in_namespace.empty()) GTEST_SKIP() << "unshare -p -f --mount-proc cannot be run here";
    child_process alpha = target("kc-alpha");
    ASSERT_EQ(write_once(kernel->file(TAG_FILE),
                         std::to_string(alpha.pid()) + " " + std::to_string(PAINTR)),
              0);

    const std::string done = dir + "/nested-done";
    child_spec nested;
    nested.argv = in_namespace;
    nested.argv.insert(nested.argv.end(), {self_path(), HELPER_NESTED, kernel->directory(),
                                           std::to_string(MIRA), done});
    started_program helper = start_program(nested);
    std::map<std::string, pid_t> outer; // by comm
    EXPECT_TRUE(wait_until([&] {
        outer.clear();
        for (const auto& [pid, task] : tasks())
            outer[task.comm] = pid;
        return outer.size() == 3;
    })) << kernel->status();
    write_whole(done, "");
    program_result r = helper.finish();
    ASSERT_EQ(r.status, 0) << r;

    // Its output: "pids <nested> <thread>", then the status text it read.
    std::istringstream out(r.out);
    std::string word;
    pid_t nested_pid = 0, thread_id = 0;
    ASSERT_TRUE(out >> word >> nested_pid >> thread_id && word == "pids") << r;
    EXPECT_EQ(tasks_in(r.out),
              (task_table{{nested_pid, {MIRA, "kc-nested"}}, {thread_id, {MIRA, "kc-thread"}}}))
        << r;
    EXPECT_EQ(outer.count("kc-alpha"), 1u);
    EXPECT_EQ(outer.count("kc-nested") + outer.count("kc-thread"), 2u) << kernel->status();
    EXPECT_NE(outer["kc-nested"], nested_pid) << "the test sees it by its own number";
    EXPECT_NE(outer["kc-thread"], thread_id);
}

// A status text longer than the daemon's read buffer: the STATUS reply carries its head, cut
// safely (the reply still ends, and the next request is served), and the agents are read from
// the head, where the module lists them first.
TEST_F(KernelContract, StatusLongerThanTheDaemonsBufferIsCutAndItsAgentsRead) {
    constexpr size_t PADDING = 3 * STATUS_TEXT_MAX;
    kernel->set_status_padding(PADDING);
    const std::string full = kernel->status();
    ASSERT_GT(full.size(), PADDING);
    start_daemon(); // and it resolved the three agents from the head

    std::string reply = status_then_pong();
    ASSERT_TRUE(reply.starts_with("OK\nmode phone\n")) << reply.substr(0, 200);
    ASSERT_TRUE(reply.ends_with("\nEND\nPONG\n")) << reply.substr(reply.size() - 200);
    const std::string body = reply.substr(3, reply.size() - 3 - std::strlen("\nEND\nPONG\n"));
    EXPECT_LE(body.size(), STATUS_TEXT_MAX);
    EXPECT_TRUE(full.starts_with(body)) << "the reply is the text's head";

    child_process alpha = target("kc-alpha");
    EXPECT_EQ(ask("TAG " + std::to_string(alpha.pid()) + " paintr"), "OK");
    EXPECT_EQ(tasks(), (task_table{{alpha.pid(), {PAINTR, "kc-alpha"}}})) << kernel->status();
}

// quelvark(3)'s example program: it tags itself, untags itself and lists the agents.
TEST_F(KernelContract, LibraryExampleTagsItselfAndListsTheAgents) {
    start_daemon();
    child_spec example;
    example.argv = {program("QUELVARK_EXAMPLE", QUELVARK_EXAMPLE_PATH), "paintr"};
    example.env = environment_without({"QUELVARK_SOCK"}, {"QUELVARK_SOCK=" + sock_path});
    program_result r = start_program(example).finish();
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "connect: ok\ntag: ok\nuntag: ok\nagents: ok\n"
                     "3 mira worker\n8 paintr render\n5 brood-00 sched\n");
    std::vector<std::vector<std::string>> tagged = events_in(daemon.log(), log_event::TAGGED);
    ASSERT_EQ(tagged.size(), 1u) << daemon.log();
    EXPECT_EQ(tagged[0][1], std::to_string(PAINTR));
    EXPECT_EQ(count_events(daemon.log(), log_event::UNTAGGED), 1) << daemon.log();
    EXPECT_EQ(split_brain_entries(), 0) << daemon.log();
    EXPECT_EQ(tasks(), task_table{}) << kernel->status();
}

// The daemon as root under the owner policy: an unprivileged client tags its own process and
// is refused another user's.
TEST_F(KernelContract, OwnerPolicyLetsAnUnprivilegedClientTagOnlyItsOwnProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a client as another user";
    start_daemon({"--policy=owner"});
    const process_identity nobody{NOBODY, NOGROUP, {}};
    child_process mine = target("kc-nobody", nobody);
    child_process roots = target("kc-root");

    program_result r = ctl({"tag", std::to_string(mine.pid()), "mira"}, nobody);
    EXPECT_EQ(r.status, 0) << r;
    r = ctl({"tag", std::to_string(roots.pid()), "mira"}, nobody);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r;
    EXPECT_EQ(tasks(), (task_table{{mine.pid(), {MIRA, "kc-nobody"}}})) << kernel->status();
    EXPECT_EQ(count_events(daemon.log(), log_event::REFUSED), 1) << daemon.log();
}

// --- the program's own roles as a target process and as a raw client ---------------------

// Waits until `path` exists, or the limit passes.
int run_until(const char* path) {
    for (int waited_ms = 0; waited_ms < HELPER_UNTIL_LIMIT_S * 1000; waited_ms += 10) {
        if (access(path, F_OK) == 0) return 0;
        usleep(10000);
    }
    return 1;
}

// Sends one request line on a connection of its own, without any descriptor, and prints the
// reply line.
int send_line(const char* sock_path, const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, sock_path, sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("connect");
        return 1;
    }
    const std::string request = line + "\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        perror("write");
        return 1;
    }
    std::string reply;
    char byte;
    while (!reply.ends_with('\n') && read(fd, &byte, 1) == 1)
        reply += byte;
    close(fd);
    fputs(reply.c_str(), stdout);
    return 0;
}
// In a pid namespace of its own: a thread and a process one namespace further down, each
// named by its comm, both tagged to `agent` through `directory`'s tag file by their numbers
// here. Prints "pids <process> <thread>" and the status text read here, then waits until
// `until` exists.
int tag_nested(const std::string& directory, const std::string& agent, const char* until) {
    pid_t thread_id = 0;
    std::thread thread([&] {
        thread_id = static_cast<pid_t>(gettid());
        run_until(until);
    });
    pthread_setname_np(thread.native_handle(), "kc-thread");
    while (__atomic_load_n(&thread_id, __ATOMIC_ACQUIRE) == 0)
        usleep(1000);
    // Threads are made before: none can be once children go to another namespace.
    if (unshare(CLONE_NEWPID) != 0) {
        perror("unshare");
        return 1;
    }
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "kc-nested");
        _exit(run_until(until));
    }
    // The child names itself before it is tagged: its comm is what the status shows.
    const std::string child_comm = "/proc/" + std::to_string(child) + "/comm";
    int status = 0;
    for (int tries = 0; tries < 2000 && read_file(child_comm) != "kc-nested\n"; ++tries)
        usleep(1000);
    for (pid_t pid : {child, thread_id})
        if (int error = write_once(directory + "/" + TAG_FILE, std::to_string(pid) + " " + agent))
            fprintf(stderr, "tag %d: %s\n", pid, strerror(error));
    printf("pids %d %d\n%s", child, thread_id, read_file(directory + "/" + STATUS_FILE).c_str());
    fflush(stdout);
    thread.join();
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
} // namespace

// A helper mode ends without the exit handlers: under LeakSanitizer they would check for
// leaks, which cannot stop the world as pid 1 of a new pid namespace, where helpers run.
[[noreturn]] static void end_helper(int status) {
    fflush(nullptr);
    _exit(status);
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == HELPER_UNTIL) end_helper(run_until(argv[2]));
    if (argc == 4 && std::string_view(argv[1]) == HELPER_SEND)
        end_helper(send_line(argv[2], argv[3]));
    if (argc == 5 && std::string_view(argv[1]) == HELPER_NESTED)
        end_helper(tag_nested(argv[2], argv[3], argv[4]));
    if (argc == 4 && std::string_view(argv[1]) == HELPER_COMM) {
        prctl(PR_SET_NAME, argv[2]);
        end_helper(run_until(argv[3]));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
