/*
 * Gives the end-to-end tests their socket clients, a handle on a running daemon and fixtures that
 * prepare and clear its directory. Clients write in a loop and read against a deadline, so a
 * silent daemon yields a short or missing reply instead of a hang. What the daemon has done is
 * judged by counting lines in its log file, which is read afresh on each check. A fixture makes
 * the directory first, starts the daemon on paths inside it, and stops the daemon before the
 * directory goes.
 */
#include "daemon_harness.h"

#include "deadline.h"
#include "temp_dir.h"
#include "test_sockets.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Fixes one end point for a whole read loop: with a 10 s timeout, data arriving after 4 s leaves 6
// s for the next wait, not another 10.
int64_t deadline_after(std::chrono::milliseconds timeout) {
    return monotonic_ms() + timeout.count();
}
} // namespace

int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path is always NUL-terminated.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

client::client(const std::string& sock_path) {
    // Retries because the daemon may not be listening yet; failed tries close their own
    // descriptor. A constructor cannot use gtest's fatal assertions, so after a failure the object
    // lives on with fd_ at -1.
    if (!wait_until([&] { return (fd_ = connect_unix(sock_path)) >= 0; }))
        ADD_FAILURE() << "cannot connect to " << sock_path << ": " << strerror(errno);
}

client::~client() {
    if (fd_ >= 0) close(fd_);
}

void client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported below, where
        // SIGPIPE would end the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            ADD_FAILURE() << "send: " << strerror(errno);
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout) {
    std::string got;
    const int64_t deadline = deadline_after(timeout);
    while (!done(got)) {
        if (!wait_ready(fd, POLLIN, deadline)) break;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // End of stream and errors both end the read quietly; the caller sees them only as text
        // that is too short.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string client::read_lines(int lines, std::chrono::milliseconds timeout) {
    return read_until(
        fd_,
        [lines](const std::string& got) {
            // One recv can bring several lines, so the count may overshoot. The surplus is
            // returned too, not kept for the next call.
            return std::count(got.begin(), got.end(), '\n') >= lines;
        },
        timeout);
}

std::string client::ask(std::string_view request) {
    send(request);
    return read_lines(1);
}

void client::shut_write() {
    shutdown(fd_, SHUT_WR);
}

void client::close_now() {
    if (fd_ >= 0) close(fd_);
    // Keeps the destructor from closing this number again, which may by then belong to another
    // descriptor.
    fd_ = -1;
}

std::optional<std::string> client::read_to_end(std::chrono::milliseconds timeout) {
    std::string got;
    const int64_t deadline = deadline_after(timeout);
    for (;;) {
        // A timeout discards what has arrived, unlike read_until, so a connection left open cannot
        // pass for a complete reply.
        if (!wait_ready(fd_, POLLIN, deadline)) return std::nullopt;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno == ECONNRESET || errno == EPIPE)
            return got;
        else if (errno != EINTR && errno != EAGAIN)
            return std::nullopt;
    }
}

bool client::closed_by_daemon(std::chrono::milliseconds timeout) {
    if (!wait_ready(fd_, POLLIN, deadline_after(timeout))) return false;
    char byte;
    // Only an orderly end of stream counts: a waiting byte is consumed and gives false, and so
    // does a reset.
    return recv(fd_, &byte, 1, 0) == 0;
}

void daemon_process::start(const std::vector<std::string>& args, const std::string& log_path,
                           const std::vector<std::string>& env, std::optional<mode_t> file_mask) {
    log_path_ = log_path;
    // Nor does a daemon keep its queue in the test's runtime directory, or tell a service
    // manager of its state, unless given them.
    child_spec launch = quelvarkd_launch(program_.empty() ? std::string(QUELVARKD_PATH) : program_,
                                         args, log_path, env);
    launch.file_mask = file_mask;
    int error = process_.start(launch);
    ASSERT_EQ(error, 0) << "cannot start quelvarkd: " << strerror(error);
}

std::string daemon_process::log() const {
    return read_file(log_path_);
}

bool daemon_process::wait_for_event(const char* format, std::chrono::milliseconds timeout,
                                    int count) const {
    // The count covers the whole log, so waiting for a new event means passing the number already
    // seen plus one.
    return wait_until([&] { return count_events(log(), format) >= count; }, timeout);
}

bool daemon_process::wait_for_message(std::string_view message, std::chrono::milliseconds timeout,
                                      int count) const {
    return wait_until([&] { return count_messages(log(), message) >= count; }, timeout);
}

void daemon_process::signal(int sig) const {
    process_.signal(sig);
}

std::optional<int> daemon_process::wait_exit(std::chrono::milliseconds timeout) {
    return process_.wait_exit(timeout);
}

std::optional<int> daemon_process::stop() {
    return process_.stop(SIGTERM, SETTLE_BOUND);
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void make_stale_socket(const std::string& path) {
    int fd = listening_unix_socket(path, 1);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Closing a bound UNIX socket does not remove its path, which is what leaves the stale entry.
    close(fd);
    EXPECT_TRUE(is_socket(path));
}

std::vector<std::string> sockets_under(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_socket()) found.push_back(entry.path());
    return found;
}

void DaemonFixture::make_test_dir(std::string_view prefix) {
    std::string tmpl = scratch_template(prefix);
    // mkdtemp fills in the template in place. On failure `dir` stays empty, which TearDown relies
    // on.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = fs::canonical(tmpl);
    kernel_dir = dir + "/kernel";
    sock_path = dir + "/q.sock";
    log_path = dir + "/daemon.log";
}

void DaemonFixture::stop_daemon_at_end() {
    if (!daemon.running()) return;
    auto status = daemon.stop();
    EXPECT_TRUE(status.has_value()) << "the daemon did not stop on SIGTERM";
    // A sanitizer report (a fault, undefined behaviour, a leak at exit) changes it too.
    EXPECT_EQ(status.value_or(0), 0) << "exit status after SIGTERM; the log:\n" << log();
}

void DaemonFixture::start_daemon(const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"--proc=" + kernel_dir, "--sock=" + sock_path};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    daemon.start(args, log_path, daemon_env, daemon_file_mask);
    ASSERT_TRUE(daemon.wait_for_event(log_event::LISTENING)) << log();
}

std::string DaemonFixture::ask(const std::string& request) const {
    client c(sock_path);
    std::string reply = c.ask(request + "\n");
    if (reply.ends_with('\n')) reply.pop_back();
    return reply;
}

void DaemonFixture::wait_for_tick() const {
    // Counted before the wait: with one such line logged already, the wait is for a second.
    int seen = count_events(log(), log_event::AGENTS_RESOLVED);
    ASSERT_TRUE(daemon.wait_for_event(log_event::AGENTS_RESOLVED, 15s, seen + 1)) << log();
    // The daemon serves the next connection only once the tick, replay included, is over.
    EXPECT_EQ(ask("PING"), "PONG");
}

void DaemonTest::SetUp() {
    make_test_dir("quelvark-test");
    // A fatal failure in make_test_dir returns only from that function, so without this check the
    // kernel files would be set up with an empty path.
    if (HasFatalFailure()) return;
    kernel.emplace(kernel_dir, THREE_AGENTS);
}

void DaemonTest::TearDown() {
    // The daemon goes first, while its kernel files and the log quoted in a failure still exist.
    stop_daemon_at_end();
    kernel.reset();
    if (!dir.empty()) fs::remove_all(dir);
}

bool has_run(const std::vector<std::string>& messages, const std::vector<std::string>& run) {
    // Order and adjacency both matter: in {a, b, c}, {b, c} is found and {a, c} is not.
    return std::search(messages.begin(), messages.end(), run.begin(), run.end()) != messages.end();
}

size_t send_what_fits(int fd, std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full socket buffer and a real error both stop here; the returned count does not tell
        // them apart.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}
