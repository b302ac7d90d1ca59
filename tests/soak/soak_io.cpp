/*
 * Moves bytes over non-blocking UNIX sockets against absolute deadlines, and reads a process's
 * descriptors and memory from /proc. A line_conn tries the system call first and polls only when
 * it would block, so one deadline covers all the retries of a call. Received bytes collect in
 * buffer_, from which read_line() hands out lines by advancing start_. sim_control puts a request
 * and reply exchange on top, and drops its connection after a failure so that the next request
 * begins on a new one.
 */
#include "soak_io.h"

#include "deadline.h"
#include "field_scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace soak {

namespace {
// Waits as wait_ready (deadline.h) does, until `deadline` on the steady clock.
bool wait_ready_until(int fd, short events, steady::time_point deadline) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with no wait in a busy loop. A
    // deadline already past stays in the past.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return wait_ready(fd, events, monotonic_ms() + left);
}
} // namespace

line_conn::line_conn(line_conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)),
      start_(std::exchange(other.start_, 0)) {}

line_conn& line_conn::operator=(line_conn&& other) noexcept {
    // Without this test, assigning an object to itself would close its own socket.
    if (this != &other) {
        close_now();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        start_ = std::exchange(other.start_, 0);
    }
    return *this;
}

line_conn::~line_conn() {
    close_now();
}

void line_conn::close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Unread bytes of the old connection must not be taken for the first reply of the next.
    buffer_.clear();
    start_ = 0;
}

int line_conn::connect_to(const std::string& path, steady::time_point deadline) {
    close_now();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a final NUL, which the zeroed addr supplies as the copy brings
    // none.
    if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    memcpy(addr.sun_path, path.data(), path.size());
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // Stored only once connected, so open() stays false after a failed attempt.
            fd_ = fd;
            return 0;
        }
        int err = errno;
        close(fd);
        // A full backlog refuses a non-blocking connect with EAGAIN: try again shortly.
        if (err != EAGAIN && err != EINTR) return err;
        // Tested after an attempt, so at least one is made even when the deadline has passed.
        if (steady::now() > deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(2ms);
    }
}

bool line_conn::send_all(std::string_view bytes, steady::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // by default end the driver. A short write is normal and the loop sends the rest.
        ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready_until(fd_, POLLOUT, deadline)) return false;
        } else if (sent < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void line_conn::shut_write() {
    shutdown(fd_, SHUT_WR);
}

// Here got::line means that some bytes were added to buffer_, not that a whole line is there.
line_conn::got line_conn::fill(steady::time_point deadline) {
    for (;;) {
        char buf[16384];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            buffer_.append(buf, static_cast<size_t>(n));
            return got::line;
        }
        if (n == 0) return got::end_of_stream;
        if (errno == EINTR) continue;
        // A UNIX peer that closes with our bytes still unread, as after QUIT, can show as a reset;
        // it counts as an end.
        if (errno == ECONNRESET) return got::end_of_stream;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return got::error;
        if (!wait_ready_until(fd_, POLLIN, deadline)) return got::timeout;
    }
}

line_conn::got line_conn::read_line(std::string& line, steady::time_point deadline) {
    for (;;) {
        // With "PONG\nOK\n" buffered, the first call returns "PONG" and sets start_ to 5, and the
        // second returns "OK" without touching the socket. A last piece without LF is not returned
        // as a line.
        size_t lf = buffer_.find('\n', start_);
        if (lf != std::string::npos) {
            line.assign(buffer_, start_, lf - start_);
            start_ = lf + 1;
            return got::line;
        }
        // Keep only the unread bytes before reading more, so long replies cost linear time.
        buffer_.erase(0, start_);
        start_ = 0;
        got result = fill(deadline);
        if (result != got::line) return result;
    }
}

line_conn::got line_conn::read_to_end(std::string& extra, steady::time_point deadline) {
    for (;;) {
        // The deadline covers the whole stream, so a peer that keeps sending does not extend it.
        // Bytes buffered earlier but not yet read are part of `extra`.
        got result = fill(deadline);
        if (result != got::line) {
            extra = buffer_.substr(start_);
            buffer_.clear();
            start_ = 0;
            return result;
        }
    }
}

bool sim_control::connect_to(const std::string& path) {
    // Kept even when the connect fails, since request() uses it to try again.
    path_ = path;
    return conn_.connect_to(path, steady::now() + 10s) == 0;
}

std::optional<std::string> sim_control::request(const std::string& line) {
    auto deadline = steady::now() + 10s;
    if (!conn_.open() && conn_.connect_to(path_, deadline) != 0) return std::nullopt;
    std::string reply;
    if (!conn_.send_all(line + "\n", deadline) ||
        conn_.read_line(reply, deadline) != line_conn::got::line) {
        // A reply that came late would otherwise be read as the answer to the next request.
        conn_.close_now();
        return std::nullopt;
    }
    return reply;
}

std::optional<std::vector<std::string>> sim_control::block(const std::string& line) {
    std::optional<std::string> first = request(line);
    if (!first || *first != "OK") return std::nullopt;
    std::vector<std::string> lines;
    // The body has its own 10 s, apart from those of the first line.
    auto deadline = steady::now() + 10s;
    for (std::string next;;) {
        if (conn_.read_line(next, deadline) != line_conn::got::line) {
            conn_.close_now();
            return std::nullopt;
        }
        if (next == "END") return lines;
        lines.push_back(std::move(next));
    }
}

std::vector<std::string> open_descriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::pair<int, std::string>> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            if (entry->d_name[0] == '.') continue;
            char target[4096];
            // readlink() writes no final NUL, so the string is built from the returned length. A
            // descriptor closed meanwhile gives "?".
            ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            std::string what = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
            // An inode number says which socket, not what kind of descriptor it is.
            if (size_t bracket = what.find(":["); bracket != std::string::npos) what.erase(bracket);
            if (std::optional<int> fd = whole_number<int>(entry->d_name))
                found.emplace_back(*fd, what);
        }
        closedir(d);
    }
    // Sorted as numbers before they become text, which would put 10 ahead of 9.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto& [fd, what] : found)
        out.push_back(std::to_string(fd) + " -> " + what);
    return out;
}

long status_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // The colon must follow the name directly, so "Vm" does not match "VmRSS:". atol() skips the
    // blanks and stops at the unit.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return atol(line.c_str() + field.size() + 1);
    return -1;
}

} // namespace soak
