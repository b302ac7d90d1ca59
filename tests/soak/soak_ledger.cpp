#include "soak_ledger.h"

#include "log_lines.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <set>

namespace soak {

namespace {

std::optional<int64_t> number_at(std::string_view text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits at single blanks.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        size_t blank = text.find(' ');
        words.push_back(text.substr(0, blank));
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    return words;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// What an action text means to the kernel.
struct action_meaning {
    std::string file;
    std::string payload;
    int32_t pid = 0; // 0 for MODE
};

std::optional<action_meaning> meaning_of(const std::vector<agent_entry>& agents,
                                         std::string_view text) {
    std::vector<std::string_view> words = words_of(text);
    if (words.size() == 3 && words[0] == "TAG") {
        std::optional<int64_t> pid = number_at(words[1]);
        int32_t agent = resolve_agent_word(agents, words[2]);
        if (!pid || agent < 0) return std::nullopt;
        return action_meaning{"tag", std::to_string(*pid) + " " + std::to_string(agent),
                              static_cast<int32_t>(*pid)};
    }
    if (words.size() == 2 && words[0] == "UNTAG") {
        std::optional<int64_t> pid = number_at(words[1]);
        if (!pid) return std::nullopt;
        return action_meaning{"untag", std::to_string(*pid), static_cast<int32_t>(*pid)};
    }
    if (words.size() == 2 && words[0] == "MODE")
        return action_meaning{"mode", std::string(words[1])};
    return std::nullopt;
}

std::string describe(action_reply reply, const std::string& text) {
    return (reply == action_reply::ok ? "OK " : "queued ") + text;
}

std::string list_of(const std::vector<std::pair<action_reply, std::string>>& events) {
    std::string out = "[";
    for (size_t i = 0; i < events.size() && i < 12; ++i)
        out += (i ? ", " : "") + describe(events[i].first, events[i].second);
    if (events.size() > 12) out += ", ... (" + std::to_string(events.size()) + " in all)";
    return out + "]";
}

// One write the log says reached the kernel.
struct logged_write {
    action_meaning meaning;
    std::string origin; // the log message, for reports
};

class log_walk {
  public:
    log_walk(const ledger_input& in, ledger_result& out) : in_(in), out_(out) {}

    void run() {
        for (const captured_line& line : parse_log(in_.daemon_log)) {
            if (line.stamped)
                message(line.message, line.text);
            else
                other(line.text);
        }
        close_superseding();
        if (in_.daemon_stopped && !shut_down_)
            violation("the daemon's log has no shutdown line (" + std::to_string(pending_.size()) +
                      " actions pending by its log)");
    }

    const std::vector<logged_write>& writes() const { return writes_; }
    const std::map<int32_t, std::vector<std::pair<action_reply, std::string>>>& by_pid() const {
        return by_pid_;
    }
    const std::map<std::pair<action_reply, std::string>, int>& modes() const { return modes_; }

  private:
    struct superseding {
        int32_t pid; // 0: a MODE
        std::string by;
    };

    void violation(std::string what) { out_.violations.push_back(std::move(what)); }
    void other(const std::string& line) {
        if (out_.figures.other_lines.size() < 20) out_.figures.other_lines.push_back(line);
    }

    void message(std::string_view msg, const std::string& line) {
        ledger_figures& f = out_.figures;
        constexpr std::string_view DROPPED = "dropped superseded: ";
        if (msg.starts_with(DROPPED)) {
            dropped(std::string(msg.substr(DROPPED.size())));
            return;
        }
        close_superseding();
        if (shut_down_) violation("a log line after the shutdown line: " + line);

        constexpr std::string_view TAGGED = "tagged pid ", UNTAGGED = "untagged pid ",
                                   MODE = "mode -> ", QUEUED = "queued (",
                                   REPLAYED = "replayed: ", SHUTDOWN = "shutting down (",
                                   RESOLVED = "resolved ";
        if (msg.starts_with(TAGGED)) {
            tagged(msg.substr(TAGGED.size()), line);
        } else if (msg.starts_with(UNTAGGED)) {
            std::optional<int64_t> pid = number_at(msg.substr(UNTAGGED.size()));
            if (!pid) return violation("unreadable log line: " + line);
            direct("UNTAG " + std::to_string(*pid), line);
        } else if (msg.starts_with(MODE)) {
            direct("MODE " + std::string(msg.substr(MODE.size())), line);
        } else if (msg.starts_with(QUEUED)) {
            queued(msg.substr(QUEUED.size()), line);
        } else if (msg == "queue full, dropping oldest") {
            ++f.dropped_full;
            if (pending_.size() != QUEUE_LEN)
                violation("\"queue full\" with " + std::to_string(pending_.size()) +
                          " actions pending by the log");
            if (!pending_.empty()) pending_.pop_front();
            expect_full_push_ = true;
        } else if (msg.starts_with(REPLAYED)) {
            replayed(std::string(msg.substr(REPLAYED.size())), line);
        } else if (msg.starts_with(SHUTDOWN)) {
            shut_down_ = true;
            std::string_view rest = msg.substr(SHUTDOWN.size());
            std::optional<int64_t> left = number_at(rest.substr(0, rest.find(' ')));
            if (!left) return violation("unreadable log line: " + line);
            f.left_at_shutdown = static_cast<int>(*left);
            if (*left != static_cast<int64_t>(pending_.size()))
                violation("the shutdown line counts " + std::to_string(*left) +
                          " actions still queued; by the log " + std::to_string(pending_.size()) +
                          " are pending");
        } else if (msg.starts_with(RESOLVED)) {
            ++f.idle_reads;
        } else if (msg == "closing stalled connection") {
            ++f.stalled_closings;
        } else if (msg.find("split-brain") != std::string_view::npos &&
                   msg.find("exiting split-brain") == std::string_view::npos) {
            ++f.split_brain_entries;
        } else if (!msg.starts_with("kernel reachable") && !msg.starts_with("starting,") &&
                   !msg.starts_with("listening on")) {
            other(line);
        }
        if (expect_full_push_ && !msg.starts_with("queue full") && !msg.starts_with(QUEUED)) {
            violation("\"queue full\" not followed by the queued action: " + line);
            expect_full_push_ = false;
        }
    }

    void tagged(std::string_view rest, const std::string& line) {
        // "<pid> -> agent <id> (<word>)"
        size_t arrow = rest.find(" -> agent ");
        size_t open = rest.find(" (");
        if (arrow == std::string_view::npos || open == std::string_view::npos || open < arrow ||
            !rest.ends_with(')'))
            return violation("unreadable log line: " + line);
        std::optional<int64_t> pid = number_at(rest.substr(0, arrow));
        std::optional<int64_t> id = number_at(rest.substr(arrow + 10, open - arrow - 10));
        std::string word(rest.substr(open + 2, rest.size() - open - 3));
        if (!pid || !id) return violation("unreadable log line: " + line);
        if (resolve_agent_word(in_.agents, word) != *id)
            violation("agent '" + word + "' written as id " + std::to_string(*id) + ": " + line);
        direct("TAG " + std::to_string(*pid) + " " + word, line);
    }

    void direct(const std::string& text, const std::string& line) {
        std::optional<action_meaning> meaning = meaning_of(in_.agents, text);
        if (!meaning) return violation("a write of no known action: " + line);
        ++out_.figures.direct_writes;
        writes_.push_back({*meaning, line});
        record(meaning->pid, action_reply::ok, text);
        superseding_ = superseding{meaning->pid, text};
    }

    void record(int32_t pid, action_reply reply, const std::string& text) {
        if (pid == 0)
            ++modes_[{reply, text}];
        else
            by_pid_[pid].emplace_back(reply, text);
    }

    void queued(std::string_view rest, const std::string& line) {
        // "<n> pending): <text>"
        size_t close = rest.find(" pending): ");
        std::optional<int64_t> count =
            close == std::string_view::npos ? std::nullopt : number_at(rest.substr(0, close));
        if (!count) return violation("unreadable log line: " + line);
        std::string text(rest.substr(close + 11));
        std::optional<action_meaning> meaning = meaning_of(in_.agents, text);
        if (!meaning) return violation("queued an action of no known form: " + line);
        if (expect_full_push_ && pending_.size() != QUEUE_LEN - 1)
            violation("\"queue full\" dropped more than one action");
        expect_full_push_ = false;
        pending_.push_back(text);
        ++out_.figures.queued;
        out_.figures.max_pending = std::max(out_.figures.max_pending, int(pending_.size()));
        if (*count != static_cast<int64_t>(pending_.size()))
            violation("the log says " + std::to_string(*count) + " pending after queueing, by " +
                      "the log " + std::to_string(pending_.size()) + ": " + line);
        record(meaning->pid, action_reply::queued, text);
    }

    void replayed(const std::string& text, const std::string& line) {
        ++out_.figures.replayed;
        auto found = std::find(pending_.begin(), pending_.end(), text);
        if (found == pending_.end())
            return violation("replayed an action that is not pending: " + line);
        if (found != pending_.begin())
            violation("replayed out of order: " + line + " (the oldest pending is '" +
                      pending_.front() + "')");
        pending_.erase(found);
        std::optional<action_meaning> meaning = meaning_of(in_.agents, text);
        if (!meaning) return violation("replayed an action of no known form: " + line);
        writes_.push_back({*meaning, line});
    }

    void dropped(const std::string& text) {
        ++out_.figures.dropped_superseded;
        std::optional<action_meaning> meaning = meaning_of(in_.agents, text);
        if (!superseding_ || !meaning || meaning->pid != superseding_->pid)
            violation("dropped superseded '" + text + "' without a write of the same " +
                      (meaning && meaning->pid == 0 ? std::string("mode") : "pid") +
                      " just before");
        auto found = std::find(pending_.begin(), pending_.end(), text);
        if (found == pending_.end())
            return violation("dropped superseded '" + text + "', which is not pending");
        pending_.erase(found);
    }

    // After a write and its drops, nothing pending may still be about the same pid or mode.
    void close_superseding() {
        if (!superseding_) return;
        for (const std::string& pending : pending_) {
            std::optional<action_meaning> meaning = meaning_of(in_.agents, pending);
            if (meaning && meaning->pid == superseding_->pid) {
                violation("'" + pending + "' still pending after '" + superseding_->by +
                          "' was written");
                break;
            }
        }
        superseding_.reset();
    }

    const ledger_input& in_;
    ledger_result& out_;
    std::deque<std::string> pending_; // the daemon's pending queue, as its log tells it
    std::vector<logged_write> writes_;
    std::map<int32_t, std::vector<std::pair<action_reply, std::string>>> by_pid_;
    std::map<std::pair<action_reply, std::string>, int> modes_;
    std::optional<superseding> superseding_;
    bool shut_down_ = false;
    bool expect_full_push_ = false;
};

void check_journal(const ledger_input& in, const std::vector<logged_write>& writes,
                   ledger_result& out) {
    ledger_figures& f = out.figures;
    uint64_t expected_seq = 1;
    std::vector<const journal_record*> taken;
    for (const journal_record& entry : in.journal) {
        if (entry.seq != expected_seq) {
            out.violations.push_back("the journal skips from entry " +
                                     std::to_string(expected_seq) + " to " +
                                     std::to_string(entry.seq) + ": entries were lost");
        }
        expected_seq = entry.seq + 1;
        ++f.journal_entries;
        if (entry.taken()) {
            ++f.journal_taken;
            if (entry.result.ends_with("(not tagged)")) ++f.journal_untag_noops;
            taken.push_back(&entry);
        } else {
            ++f.journal_refused[entry.result];
        }
    }
    size_t common = std::min(taken.size(), writes.size());
    for (size_t i = 0; i < common; ++i) {
        const journal_record& got = *taken[i];
        const action_meaning& want = writes[i].meaning;
        if (got.file != want.file || got.payload != want.payload) {
            out.violations.push_back(
                "write " + std::to_string(i + 1) + " by the log (" + writes[i].origin + ", " +
                want.file + " \"" + want.payload + "\") is not the module's taken write " +
                std::to_string(i + 1) + " (journal entry " + std::to_string(got.seq) + ": " +
                got.file + " \"" + got.payload + "\")");
            return;
        }
    }
    if (writes.size() > taken.size())
        out.violations.push_back(std::to_string(writes.size() - taken.size()) +
                                 " writes in the log never reached the module; the first: " +
                                 writes[taken.size()].origin);
    if (taken.size() > writes.size())
        out.violations.push_back(std::to_string(taken.size() - writes.size()) +
                                 " writes taken by the module are not in the log; the first: "
                                 "journal entry " +
                                 std::to_string(taken[writes.size()]->seq));
}

void check_replies(const ledger_input& in, const log_walk& walk, ledger_result& out) {
    std::map<int32_t, std::vector<std::pair<action_reply, std::string>>> by_pid;
    std::map<std::pair<action_reply, std::string>, int> modes;
    for (const client_action& action : in.actions) {
        (action.reply == action_reply::ok ? out.figures.replies_ok : out.figures.replies_queued)++;
        if (action.pid == 0)
            ++modes[{action.reply, action.text}];
        else
            by_pid[action.pid].emplace_back(action.reply, action.text);
    }
    int reported = 0;
    std::set<int32_t> pids;
    for (const auto& [pid, events] : by_pid)
        pids.insert(pid);
    for (const auto& [pid, events] : walk.by_pid())
        pids.insert(pid);
    for (int32_t pid : pids) {
        auto asked = by_pid.find(pid);
        auto logged = walk.by_pid().find(pid);
        std::vector<std::pair<action_reply, std::string>> none;
        const auto& a = asked == by_pid.end() ? none : asked->second;
        const auto& l = logged == walk.by_pid().end() ? none : logged->second;
        if (a == l) continue;
        if (++reported > 20) continue;
        out.violations.push_back("pid " + std::to_string(pid) + ": the clients were answered " +
                                 list_of(a) + ", the daemon's log has " + list_of(l));
    }
    if (reported > 20)
        out.violations.push_back(std::to_string(reported - 20) + " more pids disagree");
    if (modes != walk.modes()) {
        std::string what = "MODE answers and log disagree:";
        std::set<std::pair<action_reply, std::string>> keys;
        for (const auto& [key, n] : modes)
            keys.insert(key);
        for (const auto& [key, n] : walk.modes())
            keys.insert(key);
        for (const auto& key : keys) {
            auto a = modes.find(key);
            auto l = walk.modes().find(key);
            what += " " + describe(key.first, key.second) + " answered " +
                    std::to_string(a == modes.end() ? 0 : a->second) + " logged " +
                    std::to_string(l == walk.modes().end() ? 0 : l->second) + ";";
        }
        out.violations.push_back(what);
    }
}

std::string unescape(std::string_view body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c != '\\' || i + 1 >= body.size()) {
            out += c;
            continue;
        }
        char e = body[++i];
        if (e == 'n')
            out += '\n';
        else if (e == 'r')
            out += '\r';
        else if (e == 't')
            out += '\t';
        else if (e == 'x' && i + 2 < body.size()) {
            int value = 0;
            std::from_chars(body.data() + i + 1, body.data() + i + 3, value, 16);
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += e;
        }
    }
    return out;
}
} // namespace

std::optional<journal_record> parse_journal_line(std::string_view line) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::optional<int64_t> seq = number_at(line.substr(0, blank));
    line.remove_prefix(blank + 1);
    size_t quote = line.find(" \"");
    size_t arrow = line.rfind("\" -> ");
    if (!seq || *seq <= 0 || quote == std::string_view::npos || arrow == std::string_view::npos ||
        arrow < quote + 1)
        return std::nullopt;
    journal_record record;
    record.seq = static_cast<uint64_t>(*seq);
    record.file = line.substr(0, quote);
    record.payload = unescape(line.substr(quote + 2, arrow - quote - 2));
    record.result = line.substr(arrow + 5);
    return record;
}

int32_t resolve_agent_word(const std::vector<agent_entry>& agents, std::string_view word) {
    std::string_view digits = word;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int64_t value = 0;
        for (char c : digits)
            value = std::min<int64_t>(value * 10 + (c - '0'), int64_t{1} << 40);
        if (value >= 1 && value <= static_cast<int64_t>(agents.size()))
            return static_cast<int32_t>(value);
    }
    for (const agent_entry& agent : agents)
        if (equal_ignoring_case(agent.name, word)) return agent.id;
    return -1;
}

ledger_result check_ledger(const ledger_input& in) {
    ledger_result out;
    log_walk walk(in, out);
    walk.run();
    check_journal(in, walk.writes(), out);
    check_replies(in, walk, out);
    return out;
}

} // namespace soak
