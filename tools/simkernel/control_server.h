#pragma once

// The simulator's control socket: a UNIX stream socket serving any number of connections at
// once, without blocking, from the simulator's one loop. Each request line runs against the
// module through the control protocol; replies leave as the peer takes them.

#include "control_protocol.h"
#include "sim_module.h"

#include <map>
#include <poll.h>
#include <string>
#include <vector>

namespace simkernel {

class control_server {
  public:
    control_server(sim_module& module, bool log_requests);
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;
    ~control_server(); // closes everything and removes the socket

    // Binds and listens at `path`, replacing a stale socket there. False, having said why on
    // standard error, when it cannot.
    bool open(const std::string& path);
    void close();

    // The descriptors to wait on, and what to wait for.
    void add_poll_fds(std::vector<pollfd>& fds) const;
    // Serves what poll reported on the descriptors this server added.
    void serve(const std::vector<pollfd>& fds);

  private:
    struct connection {
        line_reader reader;
        std::string out;
        bool closing = false; // close once `out` has left
    };
    void accept_all();
    void read_from(int fd, connection& conn);
    void run_line(connection& conn, const std::string& line);
    bool flush(int fd, connection& conn); // false when the connection is done

    sim_module& module_;
    bool log_requests_;
    int listen_fd_ = -1;
    std::string path_;
    std::map<int, connection> connections_;
};

} // namespace simkernel
