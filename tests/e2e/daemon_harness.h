#pragma once

// Runs the real quelvarkd on a temporary kernel directory of ordinary files and talks to it
// over its socket. `status` is a file the test writes; `tag`, `untag` and `mode` must exist
// for writes to succeed; a missing file or directory is an unreachable kernel; a symlink to
// /dev/full opens but refuses every write. The daemon's log is read through its events
// (log_events.h), by name and fields.

#include "agent_fixtures.h"
#include "child_process.h"
#include "file_text.h"
#include "log_events.h"
#include "log_lines.h"
#include "target_program.h"
#include "wait_until.h"
#include "wire_protocol.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// How long the daemon waits for each request line and for each reply to be taken.
inline constexpr std::chrono::milliseconds STALL_BOUND{STALL_BOUND_MS};
// How much sooner than STALL_BOUND a test may see the bound kept: the daemon reads a coarse
// clock, and the test starts its own a moment before or after the daemon starts waiting.
inline constexpr std::chrono::milliseconds STALL_BOUND_SLACK = 1s;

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
    // Starts quelvarkd with `args`, its standard error to `log_path`. `env` entries
    // ("NAME=value") are added; QUELVARK_PROC, QUELVARK_SOCK, RUNTIME_DIRECTORY and a service
    // manager's NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID are removed unless given.
    // `file_mask`, when given, is the daemon's umask; otherwise it inherits the test's.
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

// A temporary directory holding a kernel directory `kernel/` (status with three agents and the
// three written files, empty) and the socket path `q.sock`.
class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string kernel_path(const std::string& name) const { return kernel_dir + "/" + name; }
    void write_kernel_file(const std::string& name, std::string_view content) const;
    std::string read_kernel_file(const std::string& name) const;
    void remove_kernel_file(const std::string& name) const;
    void refuse_writes(const std::string& name) const; // a symlink to /dev/full
    // Replaces `name` by a FIFO: a read of it blocks until the test writes to it.
    void make_kernel_fifo(const std::string& name) const;
    // Opens the kernel FIFO `name` for writing once the daemon reads it (waiting up to
    // `timeout`), writes `content` and closes it; false when the daemon never opened it.
    bool feed_kernel_fifo(const std::string& name, std::string_view content,
                          std::chrono::milliseconds timeout = SETTLE_BOUND) const;
    // Opens the kernel FIFO `name` for reading, which lets through a write the daemon is
    // blocked in, and returns the first bytes that come within SETTLE_BOUND (empty if none).
    std::string drain_kernel_fifo(const std::string& name) const;

    // Starts the daemon on kernel_dir and sock_path (plus `extra_args`, with `daemon_env` and
    // `daemon_file_mask`) and waits until it listens.
    void start_daemon(const std::vector<std::string>& extra_args = {});
    std::string log() const { return daemon.log(); }
    std::vector<std::string> messages() const { return log_messages(log()); }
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
