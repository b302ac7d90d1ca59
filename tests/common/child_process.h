#pragma once

// Child programs of the tests and of the soak driver: one way to start them, and to wait for
// them or end them by their pid. Free of GoogleTest, for the soak driver links it too.
//
// A child starts with default signal dispositions, an empty signal mask and no descriptor of
// the test's but its three standard streams, each inherited unless redirected. It is sent
// `death_signal` should the thread that started it end first (PR_SET_PDEATHSIG), so a test that
// dies unexpectedly takes its children along: start children from the main thread.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// Where one of a child's standard streams comes from or goes to; inherited when neither is set.
struct stream_redirect {
    std::string path; // a file: read for standard input, created or truncated for the others
    int fd = -1;      // or a descriptor of the test's
};

inline stream_redirect to_file(std::string path) {
    return {std::move(path), -1};
}
inline stream_redirect to_fd(int fd) {
    return {{}, fd};
}

// A pid above any pid_max (at most 2^22), which no process can have: an action queued for it
// carries no process identity, so no process that ends on a busy machine while the test runs
// makes it stale.
constexpr pid_t unused_pid(int n) {
    return 2'147'480'000 + n;
}

// The unprivileged user and group that root's tests run a child as (nobody, nogroup).
inline constexpr uid_t NOBODY = 65534;
inline constexpr gid_t NOGROUP = 65534;

// The user and groups a child runs as, set just before it executes its program (the test must
// be allowed to set them: root).
struct process_identity {
    uid_t uid; // real, and effective and saved unless `effective_uid` is given
    gid_t gid;
    std::vector<gid_t> groups;               // supplementary groups; none when empty
    std::optional<uid_t> effective_uid = {}; // as a setuid program runs: effective and saved
};

// A descriptor of the test's that the child keeps, under the number `as` (above the standard
// streams).
struct passed_descriptor {
    int fd;
    int as;
};

struct child_spec {
    std::vector<std::string> argv;               // argv[0] is the program's path, as it is
    std::optional<std::vector<std::string>> env; // "NAME=value" entries; else the test's own
    stream_redirect in, out, err;
    int death_signal = SIGKILL;       // 0 for none
    std::optional<mode_t> file_mask;  // the child's umask; else the test's
    std::optional<rlim_t> open_files; // its RLIMIT_NOFILE, soft and hard; else the test's
    bool own_process_group = false;   // so that a Ctrl-C at the terminal reaches the test only
    std::optional<process_identity> run_as;  // else the test's own
    std::optional<passed_descriptor> passed; // else no descriptor beyond the standard streams
};

// A child that only sleeps, for a minute: a process whose life, and pid, a test controls.
child_spec sleeping_child();

// The test's environment without the variables named in `drop`, then the entries of `add`.
std::vector<std::string> environment_without(const std::vector<std::string>& drop,
                                             const std::vector<std::string>& add = {});

// The path of `program` in a directory of PATH; empty when it is in none.
std::string find_in_path(const std::string& program);

// A child started by the test, known by its pid. One still running when this ends is killed.
class child_process {
  public:
    child_process() = default;
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&& other) noexcept;
    child_process(const child_process&) = delete;
    ~child_process(); // SIGKILL to a child still running, then waits for it

    // Starts `launch`: 0, or the errno of a redirection that could not be opened or of fork. A
    // program that cannot be executed, or a limit, identity or descriptor that cannot be set,
    // ends the child with status 127.
    int start(const child_spec& launch);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    void signal(int sig) const;
    // Its exit status (128+N for signal N) once it has ended, waiting up to `timeout`; nullopt
    // while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // `sig`, then wait_exit(timeout).
    std::optional<int> stop(int sig, std::chrono::milliseconds timeout);

  private:
    void kill_and_reap();

    pid_t pid_ = -1;
};

// Waits up to `timeout` for the child `pid` to end: its exit status (128+N for signal N), -1
// when it is not, or no longer, a child of this process, nullopt while it still runs.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// Starts `launch` and waits up to `timeout` for it to end: its exit status; nullopt when it could
// not start or was still running, and was then killed.
std::optional<int> run_to_end(const child_spec& launch, std::chrono::milliseconds timeout);

// The descriptors process `pid` has open (0 when its /proc entry cannot be read).
size_t open_descriptors(pid_t pid);

// The number the next descriptor of this process would get: under a limit of that number, none
// can be had.
int lowest_free_descriptor();

// Waits up to `timeout` for every child this process still has, such as the helpers of a
// child that ended, which this process inherits as a subreaper.
void reap_children(std::chrono::milliseconds timeout);
