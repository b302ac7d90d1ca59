#include "daemon_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
using steady = std::chrono::steady_clock;

} // namespace

client::client(const std::string& sock_path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    auto deadline = steady::now() + 5s;
    while (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (steady::now() > deadline) {
            ADD_FAILURE() << "cannot connect to " << sock_path << ": " << strerror(errno);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

client::~client() {
    if (fd_ >= 0) close(fd_);
}

void client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            ADD_FAILURE() << "send: " << strerror(errno);
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string client::read_lines(int lines, std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = steady::now() + timeout;
    while (std::count(got.begin(), got.end(), '\n') < lines) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) break;
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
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
    fd_ = -1;
}

std::optional<std::string> client::read_to_end(std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = steady::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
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
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return recv(fd_, &byte, 1, 0) == 0;
}

daemon_process::~daemon_process() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void daemon_process::start(const std::vector<std::string>& args, const std::string& log_path,
                           const std::vector<std::string>& env, std::optional<mode_t> file_mask) {
    log_path_ = log_path;
    std::vector<std::string> argv_store{QUELVARKD_PATH};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("QUELVARK_PROC=") && !entry.starts_with("QUELVARK_SOCK="))
            env_store.emplace_back(entry);
    }
    env_store.insert(env_store.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd, 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
        // A test process that dies unexpectedly takes its daemon with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (file_mask) umask(*file_mask);
        dup2(log_fd, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(log_fd);
}

std::string daemon_process::log() const {
    return read_file(log_path_);
}

bool daemon_process::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout,
                                  int count) const {
    auto deadline = steady::now() + timeout;
    for (;;) {
        if (count_lines(log(), needle) >= count) return true;
        if (steady::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

void daemon_process::signal(int sig) const {
    kill(pid_, sig);
}

std::optional<int> daemon_process::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (steady::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<int> daemon_process::stop() {
    signal(SIGTERM);
    return wait_exit();
}

int count_lines(const std::string& log, std::string_view needle) {
    int count = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        count += line.find(needle) != std::string::npos;
    return count;
}

std::vector<std::string> log_messages(const std::string& log) {
    std::vector<std::string> messages;
    std::istringstream in(log);
    constexpr std::string_view tail = "] quelvarkd: ";
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(tail);
        bool stamped = line.size() > 10 && line[0] == '[' && at == 9;
        messages.push_back(stamped ? line.substr(at + tail.size()) : line);
    }
    return messages;
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void make_stale_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    EXPECT_EQ(listen(fd, 1), 0);
    close(fd);
    EXPECT_TRUE(is_socket(path));
}

std::vector<std::string> sockets_under(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_socket()) found.push_back(entry.path());
    return found;
}

void DaemonTest::SetUp() {
    char tmpl[] = "/tmp/quelvark-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    kernel_dir = dir + "/kernel";
    sock_path = dir + "/q.sock";
    log_path = dir + "/daemon.log";
    fs::create_directory(kernel_dir);
    write_kernel_file("status", THREE_AGENTS);
    for (const char* name : {"tag", "untag", "mode"})
        write_kernel_file(name, "");
}

void DaemonTest::TearDown() {
    if (daemon.running()) {
        auto status = daemon.stop();
        EXPECT_TRUE(status.has_value()) << "the daemon did not stop on SIGTERM";
        // A sanitizer report (a fault, undefined behaviour, a leak at exit) changes it too.
        EXPECT_EQ(status.value_or(0), 0) << "exit status after SIGTERM; the log:\n" << log();
    }
    fs::remove_all(dir);
}

void DaemonTest::write_kernel_file(const std::string& name, std::string_view content) const {
    fs::remove(kernel_path(name));
    std::ofstream out(kernel_path(name), std::ios::binary);
    out << content;
}

std::string DaemonTest::read_kernel_file(const std::string& name) const {
    return read_file(kernel_path(name));
}

void DaemonTest::remove_kernel_file(const std::string& name) const {
    fs::remove(kernel_path(name));
}

void DaemonTest::refuse_writes(const std::string& name) const {
    fs::remove(kernel_path(name));
    fs::create_symlink("/dev/full", kernel_path(name));
}

void DaemonTest::make_kernel_fifo(const std::string& name) const {
    fs::remove(kernel_path(name));
    ASSERT_EQ(mkfifo(kernel_path(name).c_str(), 0644), 0) << strerror(errno);
}

bool DaemonTest::feed_kernel_fifo(const std::string& name, std::string_view content,
                                  std::chrono::milliseconds timeout) const {
    // A non-blocking open for writing succeeds only once a reader has the FIFO open.
    auto deadline = steady::now() + timeout;
    int fd;
    while ((fd = open(kernel_path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || steady::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    bool whole = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return whole;
}

void DaemonTest::start_daemon(const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"--proc=" + kernel_dir, "--sock=" + sock_path};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    daemon.start(args, log_path, daemon_env, daemon_file_mask);
    ASSERT_TRUE(daemon.wait_for_log("listening on")) << log();
}
