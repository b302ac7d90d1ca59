#include "child_process.h"

#include <filesystem>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace std::chrono_literals;

namespace {
using steady = std::chrono::steady_clock;

constexpr auto POLL_INTERVAL = 5ms; // how often a wait looks whether the child has ended

// A child that returns 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
int exit_status(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null is
// how execve finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Opens the file of `redirect` for the standard stream `target` (0, 1 or 2), close-on-exec and
// above the standard streams, so that no dup2 in the child overwrites another's source. -1
// when the stream is inherited or given as a descriptor; -2 (errno set) when it cannot open.
int open_redirect(const stream_redirect& redirect, int target) {
    if (redirect.path.empty()) return -1;
    int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    int fd = open(redirect.path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return -2;
    // open returns the lowest free number, so a test that has closed its standard input may get 0
    // here. The file is then moved to 3 or above, and errno is kept across the close, which could
    // overwrite it.
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int err = errno;
        close(fd);
        errno = err;
        return moved < 0 ? -2 : moved;
    }
    return fd;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const child_spec& launch, pid_t parent, const int (&sources)[3],
                         char* const* argv, char* const* envp) {
    if (launch.death_signal != 0) {
        prctl(PR_SET_PDEATHSIG, launch.death_signal);
        if (getppid() != parent) _exit(127); // the test ended before the signal was armed
    }
    if (launch.own_process_group) setpgid(0, 0);
    if (launch.file_mask) umask(*launch.file_mask);
    if (launch.open_files) {
        rlimit limit{*launch.open_files, *launch.open_files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
        if (sources[target] >= 0) dup2(sources[target], target);
    int kept_up_to = STDERR_FILENO;
    if (launch.passed) {
        const passed_descriptor& passed = *launch.passed;
        if (passed.as <= STDERR_FILENO) _exit(127);
        // dup2 onto itself would keep close-on-exec; the flag is cleared instead.
        int kept =
            passed.fd == passed.as ? fcntl(passed.as, F_SETFD, 0) : dup2(passed.fd, passed.as);
        if (kept < 0) _exit(127);
        close_range(STDERR_FILENO + 1, passed.as - 1, 0);
        kept_up_to = passed.as;
    }
    close_range(kept_up_to + 1, ~0U, 0);
    if (launch.run_as) {
        const process_identity& who = *launch.run_as;
        uid_t effective = who.effective_uid.value_or(who.uid);
        if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
            setresuid(who.uid, effective, effective) != 0)
            _exit(127);
    }
    // Only ignored signals and the mask outlive an exec; the test's are not the child's business.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &default_action, nullptr);
    execve(argv[0], argv, envp);
    _exit(127);
}
} // namespace

// Names must match whole: dropping `PATH` keeps `PATH_X`. An entry in `add` does not replace an
// inherited one, so to change a variable, name it in `drop` as well.
std::vector<std::string> environment_without(const std::vector<std::string>& drop,
                                             const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const std::string& d : drop)
            dropped = dropped || name == d;
        if (!dropped) env.emplace_back(text);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

std::string find_in_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + program;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

child_process::child_process(child_process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

child_process& child_process::operator=(child_process&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended before the other's is taken over, or its pid would be
        // lost.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

child_process::~child_process() {
    kill_and_reap();
}

void child_process::kill_and_reap() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    // The wait has no timeout, as SIGKILL cannot be caught or ignored. It also removes the zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int child_process::start(const child_spec& launch) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = launch.argv;
    // Copied because execve wants writable char pointers, and built here because allocating memory
    // is not allowed between fork and exec in a threaded process.
    std::vector<std::string> env = launch.env ? *launch.env : environment_without({});
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    const stream_redirect* redirects[3] = {&launch.in, &launch.out, &launch.err};
    int opened[3] = {-1, -1, -1}, sources[3] = {-1, -1, -1};
    int error = 0;
    // Stops at the first failure, so a missing input file leaves the output files neither created
    // nor truncated.
    for (int target = STDIN_FILENO; target <= STDERR_FILENO && error == 0; ++target) {
        opened[target] = open_redirect(*redirects[target], target);
        if (opened[target] == -2) error = errno;
        // A path wins over a descriptor when both are set.
        sources[target] = redirects[target]->path.empty() ? redirects[target]->fd : opened[target];
    }
    pid_t pid = -1;
    if (error == 0) {
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) become(launch, parent, sources, argv.data(), envp.data());
        if (pid < 0) error = errno;
    }
    // The child has its own copies by now. Descriptors given through `fd` are not in `opened` and
    // stay open for the caller.
    for (int fd : opened)
        if (fd >= 0) close(fd);
    if (error == 0) pid_ = pid;
    return error;
}

void child_process::signal(int sig) const {
    if (running()) ::kill(pid_, sig);
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds timeout) {
    if (!running()) return std::nullopt;
    std::optional<int> status = ::wait_exit(pid_, timeout);
    // Also taken for -1, a child already reaped elsewhere. A later call then gives nullopt, and
    // the destructor has nothing to kill.
    if (status) pid_ = -1;
    return status;
}

std::optional<int> child_process::stop(int sig, std::chrono::milliseconds timeout) {
    signal(sig);
    return wait_exit(timeout);
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) return exit_status(raw);
        if (done < 0 && errno == ECHILD) return -1;
        // Checked after waitpid, so even a zero timeout looks once and finds a child that has
        // already ended.
        if (steady::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

std::optional<int> run_to_end(const child_spec& launch, std::chrono::milliseconds timeout) {
    child_process child;
    if (child.start(launch) != 0) return std::nullopt;
    return child.wait_exit(timeout); // one still running is killed as `child` ends
}

void reap_children(std::chrono::milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    for (;;) {
        pid_t done = waitpid(-1, nullptr, WNOHANG);
        if (done < 0 && errno == ECHILD) return;
        // Goes straight on to the next ended child, without a sleep or a look at the deadline. A
        // result of 0 means children remain but none has ended yet.
        if (done > 0) continue;
        if (steady::now() > deadline) return;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

child_spec sleeping_child() {
    child_spec launch;
    launch.argv = {"/bin/sleep", "60"};
    return launch;
}

// Counts the entries of the process's fd directory. For the calling process this includes the
// descriptor the iterator itself holds open.
size_t open_descriptors(pid_t pid) {
    std::error_code failed;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", failed),
         end;
         !failed && it != end; it.increment(failed))
        ++count;
    return count;
}

int lowest_free_descriptor() {
    int fd = dup(STDIN_FILENO);
    close(fd);
    return fd;
}
