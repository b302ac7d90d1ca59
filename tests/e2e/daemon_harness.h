#pragma once

// Runs the real quelvarkd and talks to it over its socket: on a temporary kernel directory of
// ordinary files here (DaemonTest), on the simulated module in simkernel_harness.h
// (SimkernelTest), both through DaemonFixture's verbs. The daemon's log is read through its
// events (log_events.h), by name and fields.

#include "agent_fixtures.h"
#include "child_process.h"
#include "file_text.h"
#include "kernel_dir.h"
#include "log_events.h"
#include "log_lines.h"
#include "target_program.h"
#include "wait_until.h"
#include "wire_protocol.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// How much sooner than STALL_BOUND a test may see the bound kept: the daemon reads a coarse
// clock, and the test starts its own a moment before or after the daemon starts waiting.
inline constexpr std::chrono::milliseconds STALL_BOUND_SLACK = 1s;

// An idle tick comes five seconds after the last connection; this bound leaves room for one.
inline constexpr auto TICK_WAIT = 12s;

// The reply to an action the daemon could not write and keeps, as a client reads it.
inline const std::string QUEUED = "OK queued (split-brain)\n";

// Whether `run` stands in `messages` as consecutive lines.
bool has_run(const std::vector<std::string>& messages, const std::vector<std::string>& run);

// A connection to the UNIX stream socket at `path` (close-on-exec); -1 when it cannot be made.
int connect_unix(const std::string& path);
// Reads from the socket `fd` until `done(got)` says the text is complete, the peer ends it or
// `timeout` passes; what arrived.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout = SETTLE_BOUND);

// A connected client of the daemon's socket.
// Sends as much of `bytes` as the socket takes without blocking; returns the count sent.
size_t send_what_fits(int fd, std::string_view bytes);

class client {
  public:
    explicit client(const std::string& sock_path); // fails the test when it cannot connect
    client(client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~client();
    int fd() const { return fd_; }

    void send(std::string_view bytes);
    // Reads until `lines` line feeds have arrived or `timeout` passes; returns what arrived.
    std::string read_lines(int lines, std::chrono::milliseconds timeout = SETTLE_BOUND);
    // Sends `request` and reads its one-line reply.
    std::string ask(std::string_view request);
    void shut_write();
    // Whether the daemon closed the connection within `timeout` (having sent nothing more).
    bool closed_by_daemon(std::chrono::milliseconds timeout = SETTLE_BOUND);
    // Everything that arrives until the daemon closes the connection (end of stream or a
    // reset); nullopt when it is still open after `timeout`.
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = SETTLE_BOUND);
    // Closes the connection now, before the destructor would.
    void close_now();

  private:
    int fd_ = -1;
};

// The real quelvarkd, started by the test. One still running when this ends is killed, by its
// pid.
class daemon_process {
  public:
    // The program started: this build's quelvarkd unless set (a test run on another system,
    // in a guest, names its copy there).
    void set_program(std::string path) { program_ = std::move(path); }
    // Starts quelvarkd with `args`, its standard error to `log_path`, with the environment
    // quelvarkd_launch gives it (`env` added). `file_mask`, when given, is the daemon's umask;
    // otherwise it inherits the test's.
    void start(const std::vector<std::string>& args, const std::string& log_path,
               const std::vector<std::string>& env = {},
               std::optional<mode_t> file_mask = std::nullopt);
    pid_t pid() const { return process_.pid(); }
    bool running() const { return process_.running(); }

    std::string log() const;
    // Waits until the log holds `count` lines of the event `format`.
    bool wait_for_event(const char* format, std::chrono::milliseconds timeout = SETTLE_BOUND,
                        int count = 1) const;
    // Waits until the log holds `count` lines whose message is `message` (an event_text).
    bool wait_for_message(std::string_view message,
                          std::chrono::milliseconds timeout = SETTLE_BOUND, int count = 1) const;
    void signal(int sig) const;
    // Waits for the daemon to exit; nullopt when it is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = SETTLE_BOUND);
    // SIGTERM, then its exit status.
    std::optional<int> stop();

  private:
    child_process process_;
    std::string log_path_;
    std::string program_; // empty: this build's
};

// The line a daemon prints after the failed bind's own ("bind: ...") for the socket path `path`,
// as log_messages shows it, without its line end.
inline std::string socket_path_unusable(const std::string& path) {
    std::string line = event_text(log_event::SOCKET_PATH_UNUSABLE, path.c_str());
    line.pop_back();
    return line;
}

// The line after each action done for a request of this process (the test's own client).
inline std::string asked_by_this_process() {
    return asked_by_event(getuid(), getpid());
}

// Whether `path` names a socket (not following a symlink).
bool is_socket(const std::string& path);
// Leaves a socket entry at `path` that nothing listens on, as a daemon that was killed does.
void make_stale_socket(const std::string& path);
// The UNIX sockets anywhere under `dir`.
std::vector<std::string> sockets_under(const std::string& dir);

// The daemon's verbs, one set for every fixture that puts a kernel under it (DaemonTest's
// directory of plain files, SimkernelTest's simulated module): a directory of the test's own
// (`dir`, its real path) holding the kernel directory `kernel_dir`, the socket path `q.sock` and
// the daemon's log `daemon.log`; the daemon started there, asked, its log read, stopped. Each
// fixture's teardown stops a daemon still running, which must then exit with status 0.
class DaemonFixture : public ::testing::Test {
  protected:
    // Makes `dir` (its name beginning with `prefix`) and the paths in it; the kernel directory
    // is the subclass's to make.
    void make_test_dir(std::string_view prefix);
    // Stops a daemon still running, checking its exit status.
    void stop_daemon_at_end();

    // Starts the daemon on kernel_dir and sock_path (plus `extra_args`, with `daemon_env` and
    // `daemon_file_mask`), its log to log_path, and waits until it listens.
    void start_daemon(const std::vector<std::string>& extra_args = {});
    // The log of the daemon started last, at log_path: by start_daemon or by the test itself.
    std::string log() const { return read_file(log_path); }
    std::vector<std::string> messages() const { return log_messages(log()); }
    // Sends one request line on a connection of its own and returns the reply line, without
    // the LF.
    std::string ask(const std::string& request) const;
    // Waits for the daemon's next idle tick that reads the status (its AGENTS_RESOLVED line),
    // then for the tick to finish.
    void wait_for_tick() const;

    // The message that starts the log of a daemon on `proc` and `sock`.
    static std::string starting_line(const std::string& proc, const std::string& sock) {
        return event_text(log_event::STARTING, proc.c_str(), sock.c_str());
    }
    // The messages of a daemon on `proc` and `sock` that has read `agents` agents (at least
    // one) and listens, and has logged nothing since.
    static std::vector<std::string> start_up_messages(const std::string& proc,
                                                      const std::string& sock, size_t agents = 3) {
        return {starting_line(proc, sock), event_text(log_event::AGENTS_RESOLVED, agents),
                event_text(log_event::LISTENING, sock.c_str())};
    }

    std::string dir, kernel_dir, sock_path, log_path;
    std::vector<std::string> daemon_env;
    std::optional<mode_t> daemon_file_mask;
    daemon_process daemon;
};

// The daemon on a kernel directory of plain files, `kernel/` (kernel_dir.h: status with three
// agents, the written files empty); `kernel` makes and reads its files.
class DaemonTest : public DaemonFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::optional<KernelDir> kernel;
};
