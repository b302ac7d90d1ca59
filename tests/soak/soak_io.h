#pragma once

// The soak driver's I/O: UNIX stream connections with deadlines, the simulator's control
// socket, and the daemon's descriptors and memory from /proc. Child processes, mounts and
// whole files come from tests/common.

#include "file_text.h"
#include "mount_table.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace soak {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connected, non-blocking UNIX stream socket read line by line.
class line_conn {
  public:
    line_conn() = default;
    line_conn(const line_conn&) = delete;
    line_conn(line_conn&& other) noexcept;
    line_conn& operator=(line_conn&& other) noexcept;
    ~line_conn();

    // Connects to `path`, waiting while the listener's backlog is full, until `deadline`.
    // Returns an errno on failure (ETIMEDOUT when the deadline passed).
    int connect_to(const std::string& path, steady::time_point deadline);
    bool open() const { return fd_ >= 0; }

    // Sends all of `bytes`; false on an error or at the deadline.
    bool send_all(std::string_view bytes, steady::time_point deadline);
    void shut_write();

    enum class got { line, end_of_stream, timeout, error };
    // The next line, without its LF.
    got read_line(std::string& line, steady::time_point deadline);
    // Reads to the end of the stream; `extra` receives whatever arrived.
    got read_to_end(std::string& extra, steady::time_point deadline);
    void close_now();

  private:
    got fill(steady::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    size_t start_ = 0; // the first unread byte of buffer_
};

// Requests over one connection to the simulator's control socket.
class sim_control {
  public:
    bool connect_to(const std::string& path);
    // A one-line reply; nullopt when none came within 10 s.
    std::optional<std::string> request(const std::string& line);
    // The lines between "OK" and "END"; nullopt on "ERR ..." or no reply.
    std::optional<std::vector<std::string>> block(const std::string& line);

  private:
    line_conn conn_;
    std::string path_;
};

// The descriptors of `pid`: "N -> target", sockets and pipes without their inode.
std::vector<std::string> open_descriptors(pid_t pid);
// A field of /proc/PID/status given in kB ("VmRSS", "VmData"); -1 when unreadable.
long status_kb(pid_t pid, std::string_view field);

} // namespace soak
