// quelvark-soak: the fault and soak test of quelvarkd on the simulated kernel module.
//
// Mounts quelvark-simkernel in a temporary directory, runs the real daemon on it, and for a
// bounded time and number of connections has several clients connect over and over with mixed
// requests and malformed lines, while the module is unloaded and loaded every few hundred
// milliseconds and some writes are refused, denied, cut short or delayed. Every few seconds the
// clients pause for longer than the daemon's idle tick, with the module loaded, so queued
// actions are replayed; a last quiet period drains the queue before SIGTERM. Then the replies,
// the daemon's log and the module's journal are reconciled (soak_ledger.h), the daemon's
// descriptors and resident memory are compared with those after the warm-up, and the figures
// are printed. Exits 0 when all holds, 1 on any violation, 2 on bad usage; it skips (exit 0,
// saying why) where FUSE cannot be mounted. Usage and settings: tests/soak/README.md.

#include "soak_io.h"
#include "soak_ledger.h"
#include "soak_requests.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace soak;

namespace {

constexpr auto REPLY_BOUND = 30s; // a reply later than this: the daemon stopped answering
constexpr auto TICK_BOUND = 15s;  // quiet this long without an idle tick: it stopped ticking
constexpr auto IDLE_TICK = 5s;    // the daemon's idle tick
constexpr int MAX_WORKERS = 7;    // the daemon's listen backlog is 8; the driver needs one
constexpr int32_t PID_BASE = 1'000'000;
constexpr int32_t PID_SPAN = 10'000'000; // each client's pids: PID_BASE + id * PID_SPAN + n
constexpr size_t LIVE_PIDS = 12;         // pids a client keeps tagged, to untag or re-tag
constexpr double TRICKLE_RATE = 6;       // connections per second of a quiet round

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

struct settings {
    int seconds = 180;
    long connections = 10000;
    int workers = 6;
    long rss_slack_kb = 0; // how much VmRSS may grow: none, unless a sanitizer's shadow is counted
    uint64_t seed = 0;
    bool short_run = false;
    std::string keep_logs;
    std::string daemon_path = QUELVARKD_PATH;
    std::string simkernel_path = SIMKERNEL_PATH;
};

// Where the run keeps its problems; any thread may add one.
class problems {
  public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(what));
    }
    void abort(std::string why) {
        add(why);
        aborted_ = true;
    }
    bool aborted() const { return aborted_ || interrupted; }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    std::atomic<bool> aborted_{false};
};

// Hands out connection permits at a set rate while open; closing waits for the connections in
// hand to end, so the daemon is then quiet.
class pacer {
  public:
    explicit pacer(long limit) : limit_(limit) {}

    bool acquire() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_) return false;
            if (open_ && issued_ < limit_) {
                auto now = steady::now();
                if (now >= next_) {
                    next_ = std::max(next_, now - 200ms) + interval_;
                    ++issued_;
                    ++active_;
                    return true;
                }
                changed_.wait_until(lock, next_);
            } else {
                changed_.wait(lock);
            }
        }
    }
    void release() {
        std::lock_guard lock(mutex_);
        --active_;
        changed_.notify_all();
    }
    void open(double per_second) {
        std::lock_guard lock(mutex_);
        open_ = true;
        interval_ = std::chrono::duration_cast<steady::duration>(
            std::chrono::duration<double>(1.0 / std::max(per_second, 0.1)));
        next_ = steady::now();
        changed_.notify_all();
    }
    void close_and_wait() {
        std::unique_lock lock(mutex_);
        open_ = false;
        changed_.wait(lock, [this] { return active_ == 0; });
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    bool exhausted() {
        std::lock_guard lock(mutex_);
        return issued_ >= limit_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false, stopped_ = false;
    steady::duration interval_ = 10ms;
    steady::time_point next_;
    long issued_ = 0, limit_;
    int active_ = 0;
};

// What the clients did and were told.
struct client_stats {
    long connections = 0;
    std::map<std::string, long> styles;
    long requests[REQUEST_KIND_COUNT] = {};
    std::map<std::string, long> replies;
    std::vector<client_action> actions;
    double max_wait_ms = 0;

    void add(const client_stats& other) {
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
};

template <typename N>
std::string num(N n) {
    return std::to_string(n);
}

std::string reply_class(const std::string& line) {
    static const char* prefixes[] = {"ERR kernel unreachable", "ERR bad args", "ERR unknown agent",
                                     "ERR unknown mode", "ERR unknown command"};
    if (line == "OK" || line == "OK queued (split-brain)" || line == "PONG") return line;
    for (const char* prefix : prefixes)
        if (line.starts_with(prefix)) return prefix;
    return "other";
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= ' ' && c <= '~' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out.size() > 120 ? out.substr(0, 120) + "..." : out;
}

enum class style { interactive, pipelined, end_of_stream, junk, abrupt, quit };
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

// One client identity: its own pids, generator and figures. Not shared between threads.
class client {
  public:
    client(int id, uint64_t seed, std::string sock, problems& trouble)
        : id_(id), maker_(seed), sock_(std::move(sock)), trouble_(trouble),
          next_pid_(PID_BASE + id * PID_SPAN) {}

    client_stats stats;
    request_maker& maker() { return maker_; }

    int32_t fresh_pid() { return ++next_pid_; }

    request fresh_tag() {
        int32_t pid = fresh_pid();
        live_.push_back(pid);
        return maker_.tag(pid);
    }

    // A random request; without `actions`, only those with no effect on the kernel.
    request pick(bool actions) {
        int r = maker_.uniform(0, 99);
        if (!actions) r = 58 + r * 42 / 100;
        if (r < 22) {
            if (live_.size() < LIVE_PIDS) return fresh_tag();
            r = 40; // enough tagged: untag one
        }
        if (r < 30 && !live_.empty()) return maker_.tag(live_[pick_index()]);
        if (r < 44 && !live_.empty()) {
            size_t at = pick_index();
            int32_t pid = live_[at];
            live_.erase(live_.begin() + static_cast<long>(at));
            return maker_.untag(pid);
        }
        if (r < 48) return maker_.untag(fresh_pid()); // never tagged
        if (r < 58) return maker_.mode();
        if (r < 70) return maker_.status();
        if (r < 84) return maker_.ping();
        return maker_.malformed();
    }

    // One connection of a random style.
    void random_connection() {
        int r = maker_.uniform(0, 99);
        style s = r < 50   ? style::interactive
                  : r < 67 ? style::pipelined
                  : r < 75 ? style::end_of_stream
                  : r < 85 ? style::junk
                  : r < 90 ? style::abrupt
                           : style::quit;
        std::vector<request> requests;
        int count = maker_.uniform(1, s == style::interactive ? 6 : 8);
        for (int i = 0; i < count; ++i) {
            if (s == style::junk)
                requests.push_back(maker_.chance(0.8) ? maker_.malformed() : maker_.ping());
            else
                requests.push_back(pick(s != style::abrupt));
        }
        run(requests, s);
    }

    // Runs one connection; false when the daemon did not answer as it must.
    bool run(std::vector<request> requests, style s) {
        ++stats.connections;
        ++stats.styles[style_name(s)];
        line_conn conn;
        if (int err = conn.connect_to(sock_, steady::now() + REPLY_BOUND); err != 0) {
            trouble_.abort(std::string("cannot connect to the daemon: ") + strerror(err));
            return false;
        }
        if (s == style::quit) {
            requests.push_back(maker_.quit());
            requests.push_back(maker_.after_quit(fresh_pid()));
        }
        if (s == style::end_of_stream) {
            std::string& last = requests.back().bytes;
            if (last.ends_with('\n')) last.pop_back();
        }
        for (const request& req : requests)
            ++stats.requests[static_cast<int>(req.kind)];

        if (s == style::interactive || s == style::quit) {
            size_t served = s == style::quit ? requests.size() - 2 : requests.size();
            for (size_t i = 0; i < served; ++i) {
                if (!send(conn, requests[i].bytes) || !read_replies(conn, requests[i]))
                    return false;
            }
            if (s != style::quit) return true;
            std::string last = requests[served].bytes + requests[served + 1].bytes;
            return send(conn, last) && expect_closed(conn, last);
        }
        std::string all;
        for (const request& req : requests)
            all += req.bytes;
        if (!send(conn, all)) return false;
        if (s == style::abrupt) return true; // closes with the replies unread
        if (s == style::end_of_stream) conn.shut_write();
        for (const request& req : requests)
            if (!read_replies(conn, req)) return false;
        return true;
    }

  private:
    size_t pick_index() { return static_cast<size_t>(maker_.uniform(0, live_.size() - 1)); }

    bool send(line_conn& conn, const std::string& bytes) {
        sent_at_ = steady::now();
        if (conn.send_all(bytes, sent_at_ + REPLY_BOUND)) return true;
        trouble_.add("client " + std::to_string(id_) + ": the daemon did not take '" +
                     printable(bytes) + "'");
        return false;
    }

    bool read_line(line_conn& conn, const request& req, std::string& line) {
        auto got = conn.read_line(line, steady::now() + REPLY_BOUND);
        double waited = std::chrono::duration<double, std::milli>(steady::now() - sent_at_).count();
        stats.max_wait_ms = std::max(stats.max_wait_ms, waited);
        if (got == line_conn::got::line) return true;
        std::string what = got == line_conn::got::timeout
                               ? "no reply within 30 s (the daemon stopped answering)"
                               : "the connection ended before the reply";
        trouble_.abort("client " + std::to_string(id_) + ": " + what + " to '" +
                       printable(req.bytes) + "'");
        return false;
    }

    bool read_replies(line_conn& conn, const request& req) {
        for (const expected_reply& want : req.replies) {
            std::string line;
            if (!read_line(conn, req, line)) return false;
            ++stats.replies[want.rule == reply_rule::status && line == "OK" ? "STATUS text"
                                                                            : reply_class(line)];
            if (!check(conn, req, want, line)) return false;
        }
        return true;
    }

    bool check(line_conn& conn, const request& req, const expected_reply& want,
               const std::string& line) {
        auto wrong = [&](const std::string& why) {
            trouble_.add("client " + std::to_string(id_) + ": '" + printable(req.bytes) +
                         "' answered '" + printable(line) + "'" + why);
            return true; // the stream is still in step
        };
        switch (want.rule) {
        case reply_rule::action:
            if (line == "OK")
                stats.actions.push_back({req.pid, req.action, action_reply::ok});
            else if (line == "OK queued (split-brain)")
                stats.actions.push_back({req.pid, req.action, action_reply::queued});
            else
                return wrong("");
            return true;
        case reply_rule::pong:
            return line == "PONG" ? true : wrong(", not PONG");
        case reply_rule::exact:
            return line == want.exact ? true : wrong(", not '" + printable(want.exact) + "'");
        case reply_rule::status:
            break;
        }
        constexpr std::string_view UNREACHABLE = "ERR kernel unreachable (split-brain, ";
        if (line.starts_with(UNREACHABLE)) {
            int queued = atoi(line.c_str() + UNREACHABLE.size());
            if (line != std::string(UNREACHABLE) + std::to_string(queued) + " queued)" ||
                queued < 0 || queued > RING_LEN)
                return wrong("");
            return true;
        }
        if (line != "OK") return wrong("");
        std::vector<std::string> text;
        for (std::string next;;) {
            if (!read_line(conn, req, next)) return false;
            if (next == "END") break;
            text.push_back(next);
        }
        static const std::vector<std::string> head = {"quelvark simulated kernel module",
                                                      "",
                                                      "agents: 3",
                                                      "1 brood-00 role=sched",
                                                      "2 mira role=worker",
                                                      "3 paintr role=render"};
        bool good =
            text.size() > head.size() && (text[1] == "mode: phone" || text[1] == "mode: gaming");
        for (size_t i = 0; good && i < head.size(); ++i)
            good = i == 1 || text[i] == head[i];
        if (!good) trouble_.add("client " + std::to_string(id_) + ": STATUS gave another text");
        return true;
    }

    // After QUIT the daemon closes the connection without serving `unserved`.
    bool expect_closed(line_conn& conn, const std::string& unserved) {
        std::string extra;
        auto got = conn.read_to_end(extra, steady::now() + REPLY_BOUND);
        if (got == line_conn::got::timeout) {
            trouble_.abort("client " + std::to_string(id_) +
                           ": the connection stayed open 30 s after QUIT");
            return false;
        }
        if (!extra.empty())
            trouble_.add("client " + std::to_string(id_) + ": '" + printable(unserved) +
                         "' after QUIT was answered '" + printable(extra) + "'");
        return true;
    }

    int id_;
    request_maker maker_;
    std::string sock_;
    problems& trouble_;
    int32_t next_pid_;
    std::vector<int32_t> live_;
    steady::time_point sent_at_;
};

struct fault_counts {
    long unloads = 0, fail = 0, fail_status = 0, deny = 0, delay = 0, shortw = 0;
};

struct sample {
    std::vector<std::string> fds;
    long rss_kb = -1;
};

class soak_run {
  public:
    explicit soak_run(settings cfg) : cfg_(std::move(cfg)), pace_(cfg_.connections) {}

    int main();

  private:
    bool set_up();
    void warm_up();
    void traffic(steady::duration length, double rate);
    void quiet_gap(int variant);
    void idle_for(steady::duration length);
    bool wait_tick(int before);
    void sync_with_daemon();
    int idle_reads();
    void poll_journal();
    void sim(const std::string& line);
    void clear_faults();
    void check_alive();
    std::optional<sample> take_sample();
    void tear_down();
    int report(const ledger_result& ledger, const client_stats& all, int daemon_status);

    settings cfg_;
    problems trouble_;
    pacer pace_;
    request_maker chaos_{0};
    std::string dir_, mount_, control_path_, sim_log_, sock_, daemon_log_;
    pid_t sim_pid_ = -1, daemon_pid_ = -1;
    sim_control control_;
    std::vector<journal_record> journal_;
    steady::time_point last_journal_poll_;
    size_t log_offset_ = 0;
    int idle_reads_seen_ = 0;
    std::vector<std::pair<steady::time_point, std::string>> clears_;
    fault_counts faults_;
    int rounds_ = 0, gaps_ = 0;
    int round_kinds_[3] = {}; // trickle, steady, storm
    steady::duration traffic_time_{};
    steady::time_point started_;
    std::optional<sample> warm_, end_;
    std::unique_ptr<client> driver_client_;
};

void soak_run::sim(const std::string& line) {
    std::optional<std::string> reply = control_.request(line);
    if (!reply) return trouble_.abort("the simulator did not answer '" + line + "'");
    if (!reply->starts_with("OK")) trouble_.add("the simulator refused '" + line + "': " + *reply);
}

void soak_run::clear_faults() {
    for (const char* file : {"tag", "untag", "mode", "status"})
        for (const char* kind : {"FAIL", "DENY", "SHORT", "DELAY"})
            if (std::string_view(kind) != "SHORT" || std::string_view(file) != "status")
                sim(std::string(kind) + " " + file + " off");
    clears_.clear();
}

void soak_run::poll_journal() {
    last_journal_poll_ = steady::now();
    std::optional<std::vector<std::string>> lines = control_.block("JOURNAL");
    if (!lines) return trouble_.abort("the simulator did not send its journal");
    uint64_t last = journal_.empty() ? 0 : journal_.back().seq;
    for (const std::string& line : *lines) {
        std::optional<journal_record> record = parse_journal_line(line);
        if (!record) {
            trouble_.add("unreadable journal line: " + line);
            continue;
        }
        if (record->seq > last) journal_.push_back(std::move(*record));
    }
}

void soak_run::check_alive() {
    int status = 0;
    if (daemon_pid_ > 0 && has_exited(daemon_pid_, status)) {
        daemon_pid_ = -1;
        trouble_.abort("the daemon died (exit status " + std::to_string(status) + ")");
    }
    if (sim_pid_ > 0 && has_exited(sim_pid_, status)) {
        sim_pid_ = -1;
        trouble_.abort("the simulator died (exit status " + std::to_string(status) + ")");
    }
}

// The daemon's log lines that report a successful read of the status (start-up, idle ticks).
int soak_run::idle_reads() {
    std::string log = read_file(daemon_log_);
    size_t end = log.rfind('\n');
    if (end == std::string::npos || end + 1 <= log_offset_) return idle_reads_seen_;
    std::istringstream lines(log.substr(log_offset_, end + 1 - log_offset_));
    for (std::string line; std::getline(lines, line);)
        if (line.find("] quelvarkd: resolved ") != std::string::npos) ++idle_reads_seen_;
    log_offset_ = end + 1;
    return idle_reads_seen_;
}

bool soak_run::wait_tick(int before) {
    auto deadline = steady::now() + TICK_BOUND;
    while (idle_reads() <= before) {
        check_alive();
        if (trouble_.aborted()) return false;
        if (steady::now() > deadline) {
            trouble_.abort("no idle tick within 15 s of quiet");
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A PING answered after an idle tick shows that the tick, with its replay, is over.
void soak_run::sync_with_daemon() {
    std::vector<request> ping{driver_client_->maker().ping()};
    driver_client_->run(ping, style::interactive);
}

void soak_run::idle_for(steady::duration length) {
    auto until = steady::now() + length;
    while (!trouble_.aborted()) {
        auto now = steady::now();
        for (auto it = clears_.begin(); it != clears_.end();) {
            if (it->first <= now) {
                sim(it->second);
                it = clears_.erase(it);
            } else {
                ++it;
            }
        }
        if (now - last_journal_poll_ >= 500ms) poll_journal();
        check_alive();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<steady::duration>(until - now, 25ms));
    }
}

// Clients connect at `rate` while the module comes and goes and faults come and clear.
void soak_run::traffic(steady::duration length, double rate) {
    static const char* const WRITTEN[] = {"tag", "untag", "mode"};
    static const char* const ALL[] = {"tag", "untag", "mode", "status"};
    static const char* const REFUSALS[] = {"EIO",    "EBUSY", "EAGAIN",   "ENODEV",
                                           "ENOSPC", "EPERM", "ETIMEDOUT"};
    auto pick = [this](auto& list) { return list[chaos_.uniform(0, std::size(list) - 1)]; };
    auto later = [this](int lo, int hi) {
        return steady::now() + std::chrono::milliseconds(chaos_.uniform(lo, hi));
    };
    ++rounds_;
    auto started = steady::now();
    auto until = started + length;
    pace_.open(rate);
    while (!trouble_.aborted() && steady::now() < until && !pace_.exhausted()) {
        idle_for(std::chrono::milliseconds(chaos_.uniform(150, 700)));
        sim("UNLOAD");
        ++faults_.unloads;
        idle_for(std::chrono::milliseconds(chaos_.uniform(60, 350)));
        sim("LOAD");
        if (chaos_.chance(0.35)) {
            sim(std::string("FAIL ") + pick(WRITTEN) + " " + pick(REFUSALS) + " " +
                std::to_string(chaos_.uniform(1, 4)));
            ++faults_.fail;
        }
        if (chaos_.chance(0.08)) {
            sim("FAIL status EIO " + std::to_string(chaos_.uniform(1, 2)));
            ++faults_.fail_status;
        }
        if (chaos_.chance(0.15)) {
            std::string file = pick(ALL);
            sim("DELAY " + file + " " + std::to_string(chaos_.uniform(20, 200)));
            clears_.emplace_back(later(500, 2000), "DELAY " + file + " off");
            ++faults_.delay;
        }
        if (chaos_.chance(0.08)) {
            std::string file = pick(WRITTEN);
            sim("DENY " + file + " " + (chaos_.chance(0.5) ? "EACCES" : "EPERM"));
            clears_.emplace_back(later(200, 800), "DENY " + file + " off");
            ++faults_.deny;
        }
        if (chaos_.chance(0.06)) {
            std::string file = pick(WRITTEN);
            sim("SHORT " + file + " " + std::to_string(chaos_.uniform(0, 3)));
            clears_.emplace_back(later(500, 1500), "SHORT " + file + " off");
            ++faults_.shortw;
        }
    }
    pace_.close_and_wait();
    traffic_time_ += steady::now() - started;
}

// The clients are quiet: the module is loaded and healthy, so the next idle tick replays. The
// variants first make the tick fail: 1, the module is unloaded through the first tick; 2, the
// control files refuse opens through it, so its replay stops at the head and the next one
// resumes.
void soak_run::quiet_gap(int variant) {
    ++gaps_;
    sim("LOAD");
    clear_faults();
    poll_journal();
    int before = idle_reads();
    if (variant == 1) {
        sim("UNLOAD");
        ++faults_.unloads;
        idle_for(IDLE_TICK + 1500ms);
        sim("LOAD");
        before = idle_reads();
    } else if (variant == 2) {
        for (const char* file : {"tag", "untag", "mode"})
            sim(std::string("DENY ") + file + " EACCES");
        if (!wait_tick(before)) return;
        sync_with_daemon();
        for (const char* file : {"tag", "untag", "mode"})
            sim(std::string("DENY ") + file + " off");
        before = idle_reads();
    }
    if (!wait_tick(before)) return;
    sync_with_daemon();
    poll_journal();
}

// The daemon's descriptors and memory while it serves an idle connection of ours: nothing
// else is in hand then.
std::optional<sample> soak_run::take_sample() {
    line_conn conn;
    std::string line;
    auto deadline = steady::now() + REPLY_BOUND;
    if (conn.connect_to(sock_, deadline) != 0 || !conn.send_all("PING\n", deadline) ||
        conn.read_line(line, deadline) != line_conn::got::line || line != "PONG") {
        trouble_.abort("the daemon did not answer the PING of a sample");
        return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
    sample s{open_descriptors(daemon_pid_), resident_kb(daemon_pid_)};
    std::string rest;
    if (!conn.send_all("QUIT\n", deadline) ||
        conn.read_to_end(rest, deadline) != line_conn::got::end_of_stream)
        trouble_.add("the daemon did not close the sample's connection on QUIT");
    return s;
}

// A fixed opening that reaches every path once: every malformed line of the table and a long
// one, actions in assorted spellings, a full ring while the module is away (and STATUS then),
// a replay of it that fails at its head and one that drains it.
void soak_run::warm_up() {
    client& c = *driver_client_;
    request_maker& m = c.maker();
    std::vector<request> all_bad;
    for (size_t i = 0; i < request_maker::bad_line_count(); ++i)
        all_bad.push_back(request_maker::bad_line(i));
    all_bad.push_back(m.long_line());
    all_bad.push_back(m.status());
    all_bad.push_back(m.ping());
    c.run(all_bad, style::pipelined);

    std::vector<request> actions;
    for (int i = 0; i < 24; ++i)
        actions.push_back(i % 3 == 0   ? c.fresh_tag()
                          : i % 3 == 1 ? m.untag(c.fresh_pid())
                                       : m.mode());
    c.run(actions, style::interactive);

    sim("UNLOAD");
    ++faults_.unloads;
    std::vector<request> overflow;
    for (int i = 0; i < RING_LEN + 8; ++i)
        overflow.push_back(i % 2 ? m.untag(c.fresh_pid()) : c.fresh_tag());
    request status = m.status();
    status.replies = {{reply_rule::exact, "ERR kernel unreachable (split-brain, 64 queued)"}};
    overflow.push_back(status);
    c.run(overflow, style::pipelined);
    sim("LOAD");

    for (int i = 0; i < 40 && !trouble_.aborted(); ++i)
        c.random_connection();
    // The ring is full: the first tick's replay is refused at the head, the next one drains.
    quiet_gap(2);
}

bool soak_run::set_up() {
    char tmpl[] = "/tmp/quelvark-soak.XXXXXX";
    if (!mkdtemp(tmpl)) {
        trouble_.abort(std::string("mkdtemp: ") + strerror(errno));
        return false;
    }
    dir_ = fs::canonical(tmpl);
    mount_ = dir_ + "/kernel";
    control_path_ = dir_ + "/sim.sock";
    sim_log_ = dir_ + "/simkernel.log";
    sock_ = dir_ + "/quelvark.sock";
    daemon_log_ = dir_ + "/quelvarkd.log";
    fs::create_directory(mount_);

    sim_pid_ = spawn({cfg_.simkernel_path, mount_, "--control=" + control_path_, "--quiet"},
                     sim_log_, SIGTERM);
    auto deadline = steady::now() + 10s;
    while (!control_.connect_to(control_path_)) {
        int status = 0;
        if (sim_pid_ > 0 && has_exited(sim_pid_, status)) {
            sim_pid_ = -1;
            if (status == 3) {
                printf("quelvark soak: SKIPPED: FUSE cannot be mounted here: %s\n",
                       read_file(sim_log_).c_str());
                return false;
            }
            trouble_.abort("the simulator exited with status " + std::to_string(status) + ": " +
                           read_file(sim_log_));
            return false;
        }
        if (steady::now() > deadline) {
            trouble_.abort("the simulator's control socket did not answer");
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!is_mounted(mount_)) {
        trouble_.abort("the simulator answers but " + mount_ + " is not mounted");
        return false;
    }

    // Should the driver die first, SIGTERM: the daemon then removes its socket.
    daemon_pid_ =
        spawn({cfg_.daemon_path, "--proc=" + mount_, "--sock=" + sock_}, daemon_log_, SIGTERM);
    deadline = steady::now() + 10s;
    while (read_file(daemon_log_).find("listening on") == std::string::npos) {
        check_alive();
        if (trouble_.aborted()) return false;
        if (steady::now() > deadline) {
            trouble_.abort("the daemon did not start listening: " + read_file(daemon_log_));
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    driver_client_ = std::make_unique<client>(0, cfg_.seed, sock_, trouble_);
    return true;
}

void soak_run::tear_down() {
    if (daemon_pid_ > 0) {
        kill(daemon_pid_, SIGKILL);
        wait_exit(daemon_pid_, 5s);
        daemon_pid_ = -1;
    }
    if (sim_pid_ > 0) {
        kill(sim_pid_, SIGTERM);
        if (!wait_exit(sim_pid_, 10s)) {
            kill(sim_pid_, SIGKILL);
            wait_exit(sim_pid_, 5s);
        }
        sim_pid_ = -1;
    }
    reap_children(5s); // the simulator's fusermount3 helper, inherited as subreaper
    if (dir_.empty()) return;
    if (!wait_unmounted(mount_, 5s)) {
        trouble_.add("the simulator left its mount behind; unmounting it");
        pid_t helper =
            spawn({"/bin/sh", "-c", "fusermount3 -u -z \"$0\"", mount_}, "/dev/null", SIGKILL);
        if (helper > 0) wait_exit(helper, 10s);
    }
    if (!cfg_.keep_logs.empty()) {
        std::error_code ignored;
        fs::create_directories(cfg_.keep_logs, ignored);
        for (const std::string& log : {daemon_log_, sim_log_})
            fs::copy_file(log, cfg_.keep_logs + "/" + fs::path(log).filename().string(),
                          fs::copy_options::overwrite_existing, ignored);
    }
    if (is_mounted(mount_)) {
        trouble_.add("still mounted, leaving " + dir_);
        return;
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

int soak_run::main() {
    started_ = steady::now();
    auto finish_by = started_ + std::chrono::seconds(cfg_.seconds);
    printf("quelvark soak: %d s, at most %ld connections, %d clients, seed %llu\n", cfg_.seconds,
           cfg_.connections, cfg_.workers, static_cast<unsigned long long>(cfg_.seed));
    fflush(stdout);
    chaos_ = request_maker(cfg_.seed ^ 0x5eed);
    if (std::string why = fuse_unusable_reason(); !why.empty()) {
        printf("quelvark soak: SKIPPED: FUSE is not usable here (%s); the simulated kernel "
               "module cannot be mounted\n",
               why.c_str());
        return 0;
    }

    if (!set_up()) {
        tear_down();
        if (!trouble_.aborted()) return 0; // skipped
        for (const std::string& p : trouble_.list())
            fprintf(stderr, "quelvark soak: %s\n", p.c_str());
        return 1;
    }
    last_journal_poll_ = steady::now();
    warm_up();
    if (!trouble_.aborted()) warm_ = take_sample();

    std::vector<client_stats> stats(static_cast<size_t>(cfg_.workers));
    std::vector<std::thread> workers;
    for (int id = 1; id <= cfg_.workers; ++id)
        workers.emplace_back([this, id, &stats] {
            client c(id, cfg_.seed + static_cast<uint64_t>(id) * 7919, sock_, trouble_);
            while (!trouble_.aborted() && pace_.acquire()) {
                c.random_connection();
                pace_.release();
            }
            stats[static_cast<size_t>(id - 1)] = std::move(c.stats);
        });

    // The traffic's share of the time, for the rate that spreads the connections over it.
    double traffic_seconds = std::max(5.0, (cfg_.seconds - 20) * 0.5);
    double rate = static_cast<double>(cfg_.connections) / traffic_seconds;
    const auto final_reserve = 8s;
    for (int round = 0; !trouble_.aborted() && !pace_.exhausted(); ++round) {
        auto left = finish_by - final_reserve - steady::now();
        // Every other quiet period makes its first tick fail, the others are one clean tick.
        int variant = round % 4 == 0 ? 2 : round % 4 == 2 ? 1 : 0;
        steady::duration gap = variant == 0 ? 6s : 12s;
        if (left < 3s + gap) {
            variant = 0;
            gap = 6s;
        }
        if (left < 3s + gap) break;
        auto length = std::min<steady::duration>(
            std::chrono::milliseconds(chaos_.uniform(4000, 9000)), left - gap);
        // Steady, trickle, storm, steady: a trickle queues fewer actions than the ring holds,
        // so the next tick replays them all; a storm overflows it.
        int kind = round % 4 == 1 ? 0 : round % 4 == 2 ? 2 : 1;
        ++round_kinds_[kind];
        traffic(length, kind == 0 ? std::min(rate, TRICKLE_RATE) : kind == 2 ? rate * 1.8 : rate);
        if (trouble_.aborted()) break;
        quiet_gap(variant);
    }
    pace_.stop();
    for (std::thread& t : workers)
        t.join();

    // The last quiet period drains what is left, then the end sample and SIGTERM.
    if (!trouble_.aborted()) quiet_gap(0);
    if (!trouble_.aborted()) end_ = take_sample();
    int daemon_status = -1;
    if (daemon_pid_ > 0) {
        kill(daemon_pid_, SIGTERM);
        std::optional<int> status = wait_exit(daemon_pid_, 10s);
        if (status) {
            daemon_pid_ = -1;
            daemon_status = *status;
            if (*status != 0)
                trouble_.add("the daemon exited with status " + std::to_string(*status) +
                             " on SIGTERM");
        } else {
            trouble_.add("the daemon did not stop within 10 s of SIGTERM");
        }
    }
    if (sim_pid_ > 0) poll_journal();

    client_stats all = std::move(driver_client_->stats);
    for (const client_stats& s : stats)
        all.add(s);
    ledger_input in;
    in.actions = all.actions;
    in.daemon_log = read_file(daemon_log_);
    in.journal = journal_;
    in.agents = {{1, "brood-00"}, {2, "mira"}, {3, "paintr"}};
    in.daemon_stopped = daemon_status >= 0;
    ledger_result ledger = check_ledger(in);
    tear_down();
    return report(ledger, all, daemon_status);
}

int soak_run::report(const ledger_result& ledger, const client_stats& all, int daemon_status) {
    const ledger_figures& f = ledger.figures;
    double seconds = std::chrono::duration<double>(steady::now() - started_).count();
    auto row = [](const char* name, const std::string& value) {
        printf("  %-34s %s\n", name, value.c_str());
    };
    auto fixed = [](double v, int digits) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.*f", digits, v);
        return std::string(buf);
    };

    printf("\nquelvark soak figures\n");
    row("duration", fixed(seconds, 1) + " s (clients active " +
                        fixed(std::chrono::duration<double>(traffic_time_).count(), 1) + " s in " +
                        num(rounds_) + " rounds: " + num(round_kinds_[0]) + " trickle, " +
                        num(round_kinds_[1]) + " steady, " + num(round_kinds_[2]) + " storm; " +
                        num(gaps_) + " quiet periods)");
    std::string styles;
    for (const auto& [name, n] : all.styles)
        styles += (styles.empty() ? "" : ", ") + name + " " + num(n);
    row("connections", num(all.connections) + " (" + styles + ")");
    long total = 0;
    std::string kinds;
    for (int i = 0; i < REQUEST_KIND_COUNT; ++i) {
        total += all.requests[i];
        kinds += (i ? ", " : "") + std::string(kind_name(static_cast<request_kind>(i))) + " " +
                 num(all.requests[i]);
    }
    row("request lines", num(total) + " (" + kinds + ")");
    long replies = 0;
    std::string reply_kinds;
    for (const auto& [name, n] : all.replies) {
        replies += n;
        reply_kinds += (reply_kinds.empty() ? "" : ", ") + name + " " + num(n);
    }
    row("replies read", num(replies) + " (" + reply_kinds + ")");
    row("longest wait for a reply", fixed(all.max_wait_ms, 0) + " ms");
    row("module unloads", num(faults_.unloads));
    row("faults injected", "FAIL " + num(faults_.fail) + ", FAIL status " +
                               num(faults_.fail_status) + ", DENY " + num(faults_.deny) +
                               ", DELAY " + num(faults_.delay) + ", SHORT " + num(faults_.shortw));
    std::string refused;
    for (const auto& [name, n] : f.journal_refused)
        refused += (refused.empty() ? "" : ", ") + name + " " + num(n);
    row("writes the module received", num(f.journal_entries) + " (taken " + num(f.journal_taken) +
                                          ", of them untag no-ops " + num(f.journal_untag_noops) +
                                          "; refused " + num(f.journal_entries - f.journal_taken) +
                                          (refused.empty() ? "" : ": " + refused) + ")");
    row("actions answered OK",
        num(f.replies_ok) + " (the daemon wrote " + num(f.direct_writes) + " directly)");
    row("actions answered OK queued", num(f.replies_queued) + " (log: queued " + num(f.queued) +
                                          ", at most " + num(f.max_pending) + " pending)");
    row("  replayed, in order", num(f.replayed));
    row("  dropped superseded", num(f.dropped_superseded));
    row("  dropped, queue full", num(f.dropped_full));
    row("  left at shutdown",
        f.left_at_shutdown < 0 ? "no shutdown line" : num(f.left_at_shutdown));
    long accounted =
        f.replayed + f.dropped_superseded + f.dropped_full + std::max(0, f.left_at_shutdown);
    row("  accounted for", num(accounted) + " of " + num(f.queued));
    row("status reads (start-up, idle ticks)", num(f.idle_reads));
    row("entries into split-brain", num(f.split_brain_entries));
    auto fd_text = [](const std::optional<sample>& s) {
        if (!s) return std::string("not taken");
        std::string out = num(s->fds.size()) + " [";
        for (size_t i = 0; i < s->fds.size(); ++i)
            out += (i ? ", " : "") + s->fds[i];
        return out + "]";
    };
    row("descriptors after warm-up", fd_text(warm_));
    row("descriptors at the end", fd_text(end_));
    row("VmRSS after warm-up / at the end",
        (warm_ ? num(warm_->rss_kb) : "?") + " kB / " + (end_ ? num(end_->rss_kb) : "?") + " kB");
    row("daemon exit on SIGTERM",
        daemon_status < 0 ? "did not exit" : "status " + num(daemon_status));

    std::vector<std::string> violations = trouble_.list();
    violations.insert(violations.end(), ledger.violations.begin(), ledger.violations.end());
    if (accounted != f.queued)
        violations.push_back("queued actions not accounted for: " + num(f.queued - accounted));
    if (f.stalled_closings > 0)
        violations.push_back(num(f.stalled_closings) + " connections closed as stalled");
    if (warm_ && end_) {
        if (warm_->fds != end_->fds)
            violations.push_back("the daemon's descriptors changed: " + fd_text(warm_) + " -> " +
                                 fd_text(end_));
        if (end_->rss_kb > warm_->rss_kb + cfg_.rss_slack_kb)
            violations.push_back("the daemon's VmRSS grew from " + num(warm_->rss_kb) + " kB to " +
                                 num(end_->rss_kb) + " kB");
    } else if (!trouble_.aborted()) {
        violations.push_back("the descriptor and memory samples were not taken");
    }
    if (!trouble_.aborted() && (f.queued == 0 || f.replayed == 0 || faults_.unloads == 0))
        violations.push_back("the run queued or replayed nothing: it tested nothing");
    if (!f.other_lines.empty()) {
        printf("  log lines of no known form (first %zu):\n", f.other_lines.size());
        for (const std::string& line : f.other_lines)
            printf("    %s\n", printable(line).c_str());
    }

    printf("  %-34s %zu\n", "violations", violations.size());
    for (size_t i = 0; i < violations.size() && i < 40; ++i)
        printf("    - %s\n", violations[i].c_str());
    if (violations.size() > 40) printf("    ... and %zu more\n", violations.size() - 40);
    if (interrupted) printf("quelvark soak: INTERRUPTED\n");
    printf("quelvark soak: %s\n", violations.empty() && !interrupted ? "PASS" : "FAIL");
    return violations.empty() && !interrupted ? 0 : 1;
}

long env_number(const char* name, long fallback, long lo, long hi) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || value < lo || value > hi) {
        fprintf(stderr, "quelvark soak: %s must be a number from %ld to %ld\n", name, lo, hi);
        exit(2);
    }
    return value;
}

} // namespace

int main(int argc, char** argv) {
    settings cfg;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--short") {
            cfg.short_run = true;
        } else if (arg.starts_with("--daemon=")) {
            cfg.daemon_path = arg.substr(9);
        } else if (arg.starts_with("--simkernel=")) {
            cfg.simkernel_path = arg.substr(12);
        } else {
            fprintf(arg == "--help" ? stdout : stderr,
                    "usage: quelvark-soak [--short] [--daemon=PATH] [--simkernel=PATH]\n"
                    "environment: SOAK_SECONDS, SOAK_CONNECTIONS, SOAK_WORKERS, SOAK_SEED, "
                    "SOAK_KEEP_LOGS=DIR, SOAK_RSS_SLACK_KB\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    if (cfg.short_run) {
        cfg.seconds = 75;
        cfg.connections = 3000;
    }
    cfg.seconds = static_cast<int>(env_number("SOAK_SECONDS", cfg.seconds, 30, 86400));
    cfg.connections = env_number("SOAK_CONNECTIONS", cfg.connections, 100, 100'000'000);
    cfg.workers = static_cast<int>(env_number("SOAK_WORKERS", cfg.workers, 1, MAX_WORKERS));
    cfg.seed = static_cast<uint64_t>(
        env_number("SOAK_SEED", static_cast<long>(time(nullptr) % 1'000'000), 0, 1L << 40));
    cfg.rss_slack_kb = env_number("SOAK_RSS_SLACK_KB", 0, 0, 1 << 20);
    if (const char* keep = getenv("SOAK_KEEP_LOGS")) cfg.keep_logs = keep;

    // Children are stopped by pid on every way out; a fusermount3 helper that outlives the
    // simulator is inherited and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    soak_run run(cfg);
    return run.main();
}
