// The phases of a soak run: the warm-up, rounds of traffic while the module comes and goes under
// faults, quiet periods whose idle ticks replay, and the samples of the daemon's descriptors
// and memory; with the simulator's control requests and journal they use.

#include "soak_run.h"

#include "event_loop.h"
#include "log_lines.h"

#include <thread>
#include <unistd.h>

namespace soak {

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

// The daemon's log lines that report a successful read of the status (start-up, idle ticks).
int soak_run::idle_reads() {
    std::string log = read_file(daemon_log_);
    size_t end = log.rfind('\n');
    if (end == std::string::npos || end + 1 <= log_offset_) return idle_reads_seen_;
    for (const captured_line& line :
         parse_log(std::string_view(log).substr(log_offset_, end + 1 - log_offset_)))
        if (line.stamped && is_event(line.message, log_event::AGENTS_RESOLVED)) ++idle_reads_seen_;
    log_offset_ = end + 1;
    return idle_reads_seen_;
}

bool soak_run::wait_tick(int before) {
    auto deadline = steady::now() + TICK_BOUND;
    while (idle_reads() <= before) {
        check_alive();
        if (trouble_.aborted()) return false;
        if (steady::now() > deadline) {
            trouble_.abort(
                "no idle tick within " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(TICK_BOUND).count()) +
                " s of quiet");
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

// The clients are quiet: the module is loaded and healthy, so the next idle tick replays; the
// variants first make one tick fail.
void soak_run::quiet_gap(quiet_variant variant) {
    ++gaps_;
    sim("LOAD");
    clear_faults();
    poll_journal();
    int before = idle_reads();
    if (variant == quiet_variant::module_unloaded) {
        sim("UNLOAD");
        ++faults_.unloads;
        idle_for(IDLE_TICK + 1500ms);
        sim("LOAD");
        before = idle_reads();
    } else if (variant == quiet_variant::opens_denied) {
        for (const char* file : WRITTEN_FILE_NAMES)
            sim(std::string("DENY ") + file + " EACCES");
        if (!wait_tick(before)) return;
        sync_with_daemon();
        for (const char* file : WRITTEN_FILE_NAMES)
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
        conn.read_line(line, deadline) != line_conn::got::line || line != reply_line(PONG_REPLY)) {
        trouble_.abort("the daemon did not answer the PING of a sample");
        return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
    sample s{open_descriptors(daemon_.pid()), status_kb(daemon_.pid(), "VmData"),
             status_kb(daemon_.pid(), "VmRSS")};
    std::string rest;
    if (!conn.send_all("QUIT\n", deadline) ||
        conn.read_to_end(rest, deadline) != line_conn::got::end_of_stream)
        trouble_.add("the daemon did not close the sample's connection on QUIT");
    return s;
}

// A fixed opening that reaches every path once: every malformed line of the table and a long
// one, actions in assorted spellings, a full pending queue while the module is away (and STATUS
// then), a replay of it that fails at its head and one that drains it.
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
    for (int i = 0; i < QUEUE_LEN + 8; ++i)
        overflow.push_back(i % 2 ? m.untag(c.fresh_pid()) : c.fresh_tag());
    request status = m.status();
    status.replies = {{reply_rule::exact, "ERR kernel unreachable (split-brain, " +
                                              std::to_string(QUEUE_LEN) + " queued)"}};
    overflow.push_back(status);
    c.run(overflow, style::pipelined);
    sim("LOAD");

    for (int i = 0; i < 40 && !trouble_.aborted(); ++i)
        c.random_connection();
    fill_connection_table();
    // The pending queue is full: the first tick's replay is refused at the head, the next one
    // drains it.
    quiet_gap(quiet_variant::opens_denied);
}

// Every slot of the daemon's table of connections holds one at once: the table is fixed, but a
// slot takes resident memory only once it has held a connection, and the memory after the
// warm-up must count what the busiest moment of the rounds can touch. A driver that is not
// root's holds as many as its uid may; PINGs leave nothing in the log or the journal.
void soak_run::fill_connection_table() {
    std::vector<line_conn> held(geteuid() == 0 ? CONNECTIONS_MAX : CONNECTIONS_PER_UID_MAX);
    auto deadline = steady::now() + REPLY_BOUND;
    std::string line;
    for (line_conn& conn : held) {
        if (conn.connect_to(sock_, deadline) != 0 || !conn.send_all("PING\n", deadline) ||
            conn.read_line(line, deadline) != line_conn::got::line ||
            line != reply_line(PONG_REPLY))
            return trouble_.abort("the daemon did not answer a PING of the full table");
    }
}

} // namespace soak
