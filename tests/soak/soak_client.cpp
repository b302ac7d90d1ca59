/*
 * Opens connections to the daemon as one client and judges what comes back. random_connection()
 * chooses a style and a list of requests; run() shapes the bytes to that style, sends them and
 * takes the replies in request order through read_replies(), read_line() and check(). A wrong
 * answer is recorded and the connection goes on, because the stream is still in step, while a
 * reply that does not come ends the connection. Accepted actions are gathered in the client's
 * figures in the order they were answered, which the ledger later compares with the daemon's log.
 */
#include "soak_client.h"

#include "agent_fixtures.h"
#include "byte_escape.h"
#include "field_scanner.h"
#include "log_lines.h"
#include "soak_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace soak {

namespace {
constexpr int32_t PID_BASE = 5'000'000;  // above any pid_max (at most 2^22): no real process
constexpr int32_t PID_SPAN = 10'000'000; // each client's pids: PID_BASE + id * PID_SPAN + n
constexpr size_t LIVE_PIDS = 12;         // pids a client keeps tagged, to untag or re-tag

constexpr size_t SHOWN_MAX = 120; // characters of a request or reply shown in a problem

// Maps a reply to the key it is counted under. The three fixed replies stand for themselves and
// errors are reduced to their prefix, so variable text after it does not make a new key per reply.
std::string reply_class(const std::string& line) {
    static const char* prefixes[] = {"ERR kernel unreachable", "ERR bad args", "ERR unknown agent",
                                     "ERR unknown mode", "ERR unknown command"};
    if (line == reply_line(OK_REPLY) || line == reply_line(QUEUED_REPLY) ||
        line == reply_line(PONG_REPLY))
        return line;
    for (const char* prefix : prefixes)
        if (line.starts_with(prefix)) return prefix;
    return "other";
}

// The simulated module's status text begins with these lines, the first (empty here) being
// its mode: the mode and its agents (the fixtures' three, which the soak never replaces); its
// tasks follow.
const std::vector<std::string>& status_head() {
    // Built on the first call and kept. The empty string holds the place of the mode line, so that
    // index i here is line i of the status text.
    static const std::vector<std::string> head = [] {
        std::vector<std::string> lines = {""};
        std::istringstream agents(THREE_AGENTS);
        for (std::string line; std::getline(agents, line);)
            lines.push_back(line);
        return lines;
    }();
    return head;
}
} // namespace

const char* style_name(style s) {
    switch (s) {
    case style::interactive:
        return "one request at a time";
    case style::pipelined:
        return "pipelined";
    case style::end_of_stream:
        return "last line ended by shutdown";
    case style::junk:
        return "malformed and long lines";
    case style::abrupt:
        return "closed without reading";
    case style::quit:
        return "QUIT with lines after it";
    }
    return "?";
}

// Counts are summed, but the longest wait is a maximum. Actions are appended whole, which keeps
// each client's own order; the ledger compares the events of a pid in order.
void client_stats::add(const client_stats& other) {
    connections += other.connections;
    for (const auto& [k, n] : other.styles)
        styles[k] += n;
    for (int i = 0; i < REQUEST_KIND_COUNT; ++i)
        requests[i] += other.requests[i];
    for (const auto& [k, n] : other.replies)
        replies[k] += n;
    actions.insert(actions.end(), other.actions.begin(), other.actions.end());
    max_wait_ms = std::max(max_wait_ms, other.max_wait_ms);
}

std::string printable(std::string_view bytes) {
    // The buffer's size is the limit given to escape_bytes, and the resize cuts it to what was
    // written. Comparing with the full escaped text tells whether anything was left out and "..."
    // is due.
    std::string shown(SHOWN_MAX, '\0');
    shown.resize(escape_bytes(bytes, shown));
    return shown.size() < escaped(bytes).size() ? shown + "..." : shown;
}

// Client 3 starts from 5,000,000 + 3 * 10,000,000 = 35,000,000, and its first fresh pid is
// 35,000,001. The sum must fit an int32_t: 213 is the highest id whose whole span does.
client::client(int id, uint64_t seed, std::string sock, problems& trouble)
    : id_(id), maker_(seed), sock_(std::move(sock)), trouble_(trouble),
      next_pid_(PID_BASE + id * PID_SPAN) {}

request client::fresh_tag() {
    int32_t pid = fresh_pid();
    live_.push_back(pid);
    return maker_.tag(pid);
}

request client::pick(bool actions) {
    int r = maker_.uniform(0, 99);
    // Squeezes 0..99 into 58..99, the range of STATUS, PING and malformed lines: 0 gives 58, and
    // 99 gives 58 + 41 = 99.
    if (!actions) r = 58 + r * 42 / 100;
    if (r < 22) {
        if (live_.size() < LIVE_PIDS) return fresh_tag();
        r = 40; // enough tagged: untag one
    }
    // With nothing tagged, this test and the next fail, and a draw of 22 to 43 ends as an untag of
    // a fresh pid below. The emptiness test also protects pick_index(), which needs at least one
    // entry.
    if (r < 30 && !live_.empty()) return maker_.tag(live_[pick_index()]);
    if (r < 44 && !live_.empty()) {
        size_t at = pick_index();
        int32_t pid = live_[at];
        // The pid is forgotten before the request is sent, whatever the answer will be, so later
        // picks neither re-tag nor untag it.
        live_.erase(live_.begin() + static_cast<long>(at));
        return maker_.untag(pid);
    }
    if (r < 48) return maker_.untag(fresh_pid()); // never tagged
    if (r < 58) return maker_.mode();
    if (r < 70) return maker_.status();
    if (r < 84) return maker_.ping();
    return maker_.malformed();
}

void client::random_connection() {
    int r = maker_.uniform(0, 99);
    // Out of 100 draws: 50 interactive, 17 pipelined, 8 end of stream, 10 junk, 5 abrupt and 10
    // quit.
    style s = r < 50   ? style::interactive
              : r < 67 ? style::pipelined
              : r < 75 ? style::end_of_stream
              : r < 85 ? style::junk
              : r < 90 ? style::abrupt
                       : style::quit;
    std::vector<request> requests;
    // At least one request, since run() edits the last one for end_of_stream.
    int count = maker_.uniform(1, s == style::interactive ? 6 : 8);
    for (int i = 0; i < count; ++i) {
        if (s == style::junk)
            requests.push_back(maker_.chance(0.8) ? maker_.malformed() : maker_.ping());
        else
            requests.push_back(pick(s != style::abrupt));
    }
    run(requests, s);
}

bool client::run(std::vector<request> requests, style s) {
    ++stats.connections;
    ++stats.styles[style_name(s)];
    line_conn conn;
    if (int err = conn.connect_to(sock_, steady::now() + REPLY_BOUND); err != 0) {
        trouble_.abort(std::string("cannot connect to the daemon: ") + strerror(err));
        return false;
    }
    // These two are added before the counting below, so they appear in the request figures
    // although the last is not to be served.
    if (s == style::quit) {
        requests.push_back(maker_.quit());
        requests.push_back(maker_.after_quit(fresh_pid()));
    }
    if (s == style::end_of_stream) {
        std::string& last = requests.back().bytes;
        // Without its LF the last line is complete only when the write side is shut, which happens
        // after the whole batch is sent.
        if (last.ends_with('\n')) last.pop_back();
    }
    for (const request& req : requests)
        ++stats.requests[static_cast<int>(req.kind)];

    if (s == style::interactive || s == style::quit) {
        size_t served = s == style::quit ? requests.size() - 2 : requests.size();
        for (size_t i = 0; i < served; ++i) {
            if (!send(conn, requests[i].bytes) || !read_replies(conn, requests[i])) return false;
        }
        if (s != style::quit) return true;
        // One write puts the lines after QUIT in the daemon's reach together with QUIT itself, so
        // the test shows that they are left unserved.
        std::string last = requests[served].bytes + requests[served + 1].bytes;
        return send(conn, last) && expect_closed(conn, last);
    }
    std::string all;
    for (const request& req : requests)
        all += req.bytes;
    if (!send(conn, all)) return false;
    // Returning destroys conn, which closes the socket.
    if (s == style::abrupt) return true; // closes with the replies unread
    if (s == style::end_of_stream) conn.shut_write();
    for (const request& req : requests)
        if (!read_replies(conn, req)) return false;
    return true;
}

bool client::send(line_conn& conn, const std::string& bytes) {
    // Taken once per write. In a batch the wait for a later reply therefore includes the time
    // spent on those before it.
    sent_at_ = steady::now();
    if (conn.send_all(bytes, sent_at_ + REPLY_BOUND)) return true;
    trouble_.add("client " + std::to_string(id_) + ": the daemon did not take '" +
                 printable(bytes) + "'");
    return false;
}

// Each line gets a new REPLY_BOUND, but its wait is measured from the last send. The wait is
// recorded before the result is looked at, so a timeout shows in max_wait_ms too.
bool client::read_line(line_conn& conn, const request& req, std::string& line) {
    auto got = conn.read_line(line, steady::now() + REPLY_BOUND);
    double waited = std::chrono::duration<double, std::milli>(steady::now() - sent_at_).count();
    stats.max_wait_ms = std::max(stats.max_wait_ms, waited);
    if (got == line_conn::got::line) return true;
    std::string what = got == line_conn::got::timeout
                           ? "no reply within 30 s (the daemon stopped answering)"
                           : "the connection ended before the reply";
    trouble_.abort("client " + std::to_string(id_) + ": " + what + " to '" + printable(req.bytes) +
                   "'");
    return false;
}

bool client::read_replies(line_conn& conn, const request& req) {
    for (const expected_reply& want : req.replies) {
        std::string line;
        if (!read_line(conn, req, line)) return false;
        // The head of a status text is counted under its own name only where a status was
        // expected; the same line in answer to another request is classed by its words.
        ++stats.replies[want.rule == reply_rule::status && line == reply_line(STATUS_REPLY_HEAD)
                            ? "STATUS text"
                            : reply_class(line)];
        if (!check(conn, req, want, line)) return false;
    }
    return true;
}

// Returns false only when the connection yields no further line. A wrong answer gives true, so the
// replies after it are still read and checked.
bool client::check(line_conn& conn, const request& req, const expected_reply& want,
                   const std::string& line) {
    auto wrong = [&](const std::string& why) {
        trouble_.add("client " + std::to_string(id_) + ": '" + printable(req.bytes) +
                     "' answered '" + printable(line) + "'" + why);
        return true; // the stream is still in step
    };
    switch (want.rule) {
    case reply_rule::action:
        // Only these two answers enter the ledger's input; any other is reported here and leaves
        // no action behind.
        if (line == reply_line(OK_REPLY))
            stats.actions.push_back({req.pid, req.action, action_reply::ok});
        else if (line == reply_line(QUEUED_REPLY))
            stats.actions.push_back({req.pid, req.action, action_reply::queued});
        else
            return wrong("");
        return true;
    case reply_rule::pong:
        return line == reply_line(PONG_REPLY) ? true : wrong(", not PONG");
    case reply_rule::exact:
        return line == want.exact ? true : wrong(", not '" + printable(want.exact) + "'");
    case reply_rule::status:
        break;
    }
    // The reply's format read as the log's are: its one field is the count queued.
    if (std::optional<std::vector<std::string>> fields =
            event_fields(line + "\n", STATUS_UNREACHABLE_REPLY)) {
        std::optional<int64_t> queued = whole_number<int64_t>(fields->front());
        // Comparing with the number printed again accepts one spelling: "007" would differ from
        // "7".
        if (!queued || fields->front() != std::to_string(*queued) || *queued > QUEUE_LEN)
            return wrong("");
        return true;
    }
    if (line != reply_line(STATUS_REPLY_HEAD)) return wrong("");
    std::vector<std::string> text;
    for (std::string next;;) {
        // Reads up to END even when the text is already wrong, since the next request's reply
        // starts right after it.
        if (!read_line(conn, req, next)) return false;
        if (next == "END") break;
        text.push_back(next);
    }
    const std::vector<std::string>& head = status_head();
    // Strictly longer than the head, so at least one line must follow the agents. The mode line is
    // matched against the known modes, the agent lines word for word.
    bool good = text.size() > head.size() &&
                std::any_of(MODE_NAMES.begin(), MODE_NAMES.end(), [&](std::string_view mode) {
                    return text[0] == "mode " + std::string(mode);
                });
    for (size_t i = 1; good && i < head.size(); ++i)
        good = text[i] == head[i];
    if (!good) trouble_.add("client " + std::to_string(id_) + ": STATUS gave another text");
    return true;
}

// After QUIT the daemon closes the connection without serving `unserved`.
bool client::expect_closed(line_conn& conn, const std::string& unserved) {
    std::string extra;
    // Anything that arrives before the close is an answer to a line that should have had none. It
    // is reported, but the connection has ended as expected.
    auto got = conn.read_to_end(extra, steady::now() + REPLY_BOUND);
    if (got == line_conn::got::timeout) {
        trouble_.abort("client " + std::to_string(id_) + ": the connection stayed open " +
                       std::to_string(REPLY_BOUND.count()) + " s after QUIT");
        return false;
    }
    if (!extra.empty())
        trouble_.add("client " + std::to_string(id_) + ": '" + printable(unserved) +
                     "' after QUIT was answered '" + printable(extra) + "'");
    return true;
}

} // namespace soak
