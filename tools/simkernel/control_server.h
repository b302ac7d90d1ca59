#pragma once

// The simulator's control socket: a UNIX stream socket, owner-only (0600), serving any number
// of connections at once, without blocking, from the simulator's one loop. Each request line
// runs against the module through the control protocol; replies leave as the peer takes them.
// A client that lets more than PENDING_REPLY_MAX bytes of replies pile up is closed; while
// accept fails for want of descriptors or memory, new connections wait ACCEPT_BACKOFF.

#include "control_protocol.h"
#include "sim_module.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

namespace simkernel {

// A client whose replies not yet taken exceed this when its next request is read is closed,
// that request unanswered; one reply larger than this (a long JOURNAL) still leaves whole.
inline constexpr size_t PENDING_REPLY_MAX = size_t(1) << 20;
// accept failing with EMFILE, ENFILE, ENOBUFS or ENOMEM stops the listening socket being
// watched for this long; the mount, the signals and the open connections are served meanwhile.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{200};

class control_server {
  public:
    using clock = std::chrono::steady_clock;

    control_server(sim_module& module, bool log_requests);
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;
    ~control_server(); // closes everything and removes the socket

    // Binds and listens at `path`, replacing a stale socket there. False, having said why on
    // standard error, when it cannot.
    bool open(const std::string& path);
    void close();

    // The descriptors to wait on at `now`, and what to wait for.
    void add_poll_fds(std::vector<pollfd>& fds, clock::time_point now) const;
    // Milliseconds until the listening socket is watched again; -1 while it is watched.
    int ms_until_accepting(clock::time_point now) const;
    // Serves what poll reported on the descriptors this server added.
    void serve(const std::vector<pollfd>& fds);

  private:
    struct connection {
        line_reader reader;
        std::string out;
        bool closing = false;    // close once `out` has left
        bool overflowed = false; // close now: too many replies not taken
    };
    void accept_all();
    void read_from(int fd, connection& conn);
    void run_line(int fd, connection& conn, const std::string& line);
    bool flush(int fd, connection& conn); // false when the connection is done

    sim_module& module_;
    bool log_requests_;
    int listen_fd_ = -1;
    std::string path_;
    std::map<int, connection> connections_;
    clock::time_point accept_resumes_{}; // the listening socket is not watched before this
    bool accept_failing_ = false;        // the last accept failed for want of resources
};

} // namespace simkernel
