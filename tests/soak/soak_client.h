#pragma once

// The soak's clients: each has its own pids and generator, opens connections of several styles
// to the daemon, checks every reply against its request and keeps its figures.

#include "soak_io.h"
#include "soak_ledger.h"
#include "soak_problems.h"
#include "soak_requests.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

// How a connection sends its requests and ends.
enum class style {
    interactive,   // one request at a time, each reply read before the next is sent
    pipelined,     // all requests in one write, then the replies
    end_of_stream, // pipelined, the last line ended by shutting the write side instead of LF
    junk,          // malformed and long lines
    abrupt,        // sent whole, closed without reading the replies (no actions)
    quit,          // one at a time, then QUIT with an UNTAG and a PING in the same write
};
const char* style_name(style s);

// What the clients did and were told.
struct client_stats {
    long connections = 0;
    std::map<std::string, long> styles;
    long requests[REQUEST_KIND_COUNT] = {};
    std::map<std::string, long> replies;
    std::vector<client_action> actions;
    double max_wait_ms = 0;

    void add(const client_stats& other);
};

// `bytes` shown as escaped() shows them (byte_escape.h), cut to 120 characters at a whole
// escape.
std::string printable(std::string_view bytes);

// One client identity: its own pids, generator and figures. Not shared between threads.
class client {
  public:
    client(int id, uint64_t seed, std::string sock, problems& trouble);

    client_stats stats;
    request_maker& maker() { return maker_; }

    int32_t fresh_pid() { return ++next_pid_; }
    // A TAG of a fresh pid, which the client then keeps to re-tag or untag.
    request fresh_tag();
    // A random request; without `actions`, only those with no effect on the kernel.
    request pick(bool actions);
    // One connection of a random style.
    void random_connection();
    // Runs one connection; false when the daemon did not answer as it must.
    bool run(std::vector<request> requests, style s);

  private:
    size_t pick_index() { return static_cast<size_t>(maker_.uniform(0, live_.size() - 1)); }
    bool send(line_conn& conn, const std::string& bytes);
    bool read_line(line_conn& conn, const request& req, std::string& line);
    bool read_replies(line_conn& conn, const request& req);
    bool check(line_conn& conn, const request& req, const expected_reply& want,
               const std::string& line);
    bool expect_closed(line_conn& conn, const std::string& unserved);

    int id_;
    request_maker maker_;
    std::string sock_;
    problems& trouble_;
    int32_t next_pid_;
    std::vector<int32_t> live_; // tagged pids, at most LIVE_PIDS
    steady::time_point sent_at_;
};

} // namespace soak
