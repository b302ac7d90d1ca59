/*
 * Checks three accounts of the same actions against each other: the daemon's log, the module's
 * journal and the answers the clients got. log_walk reads the log line by line, keeping a model of
 * the pending queue, and derives from it the writes that should have reached the kernel and the
 * reply each action should have had. check_journal() then pairs those writes with the journal in
 * order, and check_replies() compares the replies by pid and by mode. Disagreements are collected
 * as violations and the counts as figures, so one run can report several.
 */
#include "soak_ledger.h"

#include "field_scanner.h"
#include "log_lines.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <set>

namespace soak {

namespace {

// The whole text must be a number: "12x", "+5", " 5" and an empty text give nullopt, while "-5" is
// read as -5.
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
        // Two blanks in a row give an empty word, so "TAG  5 x" has four words and matches no
        // known action.
        size_t blank = text.find(' ');
        words.push_back(text.substr(0, blank));
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    return words;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds ASCII letters only, independent of the locale.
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

// Turns an action's text into the file and payload the module should receive. With two or more
// agents, "TAG 5000001 2" becomes file "tag", payload "5000001 2" and pid 5000001. An agent name
// is replaced by its id, and a name or id that resolves to no agent gives nullopt. A mode's word
// is passed on unchecked.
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
    // Shows the first 12 events; with 15 the list ends in "... (15 in all)".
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

// Replays the log into a model of the daemon's state. Two expectations last from one line to the
// next: superseding_, opened by a direct write and closed by the first line that is not one of its
// drops, and expect_full_push_, set by a queue-full line until the queued action arrives. run()
// must finish before writes(), by_pid() and modes() are read.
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
        // No further line closes the window of a direct write that ends the log, so it is closed
        // here.
        close_superseding();
        // A daemon that was not stopped has no reason to have logged a shutdown.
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
    // A direct write that replaces whatever is pending for the same pid, or for the mode.
    struct superseding {
        int32_t pid; // 0: a MODE
        std::string by;
    };

    void violation(std::string what) { out_.violations.push_back(std::move(what)); }
    void other(const std::string& line) {
        // The list stops at 20 lines, so a noisy log cannot fill the report.
        if (out_.figures.other_lines.size() < 20) out_.figures.other_lines.push_back(line);
    }

    // The daemon's events are read through their formats (log_events.h), each with its fields.
    void message(std::string_view msg, const std::string& line) {
        ledger_figures& f = out_.figures;
        using fields = std::optional<std::vector<std::string>>;
        // Who asked for a direct write: the write's own line, before what it supersedes.
        if (is_event(msg, log_event::ASKED_BY)) return;
        if (fields dropped_text = event_fields(msg, log_event::DROPPED_SUPERSEDED)) {
            dropped(dropped_text->at(0));
            return;
        }
        // Every line that gets this far ends the drops of the last direct write, so what they left
        // in the queue can be judged now.
        close_superseding();
        if (shut_down_) violation("a log line after the shutdown line: " + line);

        // Both are worked out before the branches, because the check at the end of this method
        // needs them whichever branch was taken.
        const bool queue_full = msg == log_event::QUEUE_FULL;
        const fields queued_action = event_fields(msg, log_event::QUEUED);
        if (fields tag = event_fields(msg, log_event::TAGGED)) {
            tagged(*tag, line);
        } else if (fields untag = event_fields(msg, log_event::UNTAGGED)) {
            std::optional<int64_t> pid = number_at(untag->at(0));
            if (!pid) return violation("unreadable log line: " + line);
            direct("UNTAG " + std::to_string(*pid), line);
        } else if (fields mode = event_fields(msg, log_event::MODE_SET)) {
            direct("MODE " + mode->at(0), line);
        } else if (queued_action) {
            queued(queued_action->at(0), queued_action->at(1), line);
        } else if (queue_full) {
            ++f.dropped_full;
            // A full queue is the only reason to drop the oldest, so the model must hold exactly
            // QUEUE_LEN. The oldest is removed in any case, to follow what the daemon says it did.
            if (pending_.size() != QUEUE_LEN)
                violation("\"queue full\" with " + std::to_string(pending_.size()) +
                          " actions pending by the log");
            if (!pending_.empty()) pending_.pop_front();
            expect_full_push_ = true;
        } else if (fields replay = event_fields(msg, log_event::REPLAYED)) {
            replayed(replay->at(0), line);
        } else if (fields shutdown = event_fields(msg, log_event::SHUTTING_DOWN)) {
            shut_down_ = true;
            std::optional<int64_t> left = number_at(shutdown->at(0));
            if (!left) return violation("unreadable log line: " + line);
            f.left_at_shutdown = static_cast<int>(*left);
            // The count in the line should equal what the model still holds, neither of them
            // having been changed by the shutdown itself.
            if (*left != static_cast<int64_t>(pending_.size()))
                violation("the shutdown line counts " + std::to_string(*left) +
                          " actions still queued; by the log " + std::to_string(pending_.size()) +
                          " are pending");
        } else if (is_event(msg, log_event::AGENTS_RESOLVED)) {
            ++f.idle_reads;
        } else if (msg == log_event::STALLED) {
            ++f.stalled_closings;
        } else if (is_any_event(msg, log_event::ENTERING_SPLIT_BRAIN)) {
            ++f.split_brain_entries;
        } else if (!is_any_event(msg, log_event::LEAVING_SPLIT_BRAIN) &&
                   !is_event(msg, log_event::STARTING) && !is_event(msg, log_event::LISTENING)) {
            // Messages with no part in the ledger are kept for the report rather than called
            // violations.
            other(line);
        }
        // The line that sets the flag is itself exempt. Clearing it after the violation keeps one
        // missing push from being reported again at each later line.
        if (expect_full_push_ && !queue_full && !queued_action) {
            violation("\"queue full\" not followed by the queued action: " + line);
            expect_full_push_ = false;
        }
    }

    // A TAGGED line, its fields the pid, the agent id and the agent word.
    void tagged(const std::vector<std::string>& fields, const std::string& line) {
        std::optional<int64_t> pid = number_at(fields[0]);
        std::optional<int64_t> id = number_at(fields[1]);
        const std::string& word = fields[2];
        if (!pid || !id) return violation("unreadable log line: " + line);
        // The word must resolve to the id the daemon wrote. On a mismatch the write is still
        // replayed, with the id the word stands for, so the journal check can show it as well.
        if (resolve_agent_word(in_.agents, word) != *id)
            violation("agent '" + word + "' written as id " + std::to_string(*id) + ": " + line);
        direct("TAG " + std::to_string(*pid) + " " + word, line);
    }

    // An action written at once: it joins the expected writes, counts as answered OK and opens the
    // window in which older pending actions for the same pid or mode may be dropped.
    void direct(const std::string& text, const std::string& line) {
        std::optional<action_meaning> meaning = meaning_of(in_.agents, text);
        if (!meaning) return violation("a write of no known action: " + line);
        ++out_.figures.direct_writes;
        writes_.push_back({*meaning, line});
        record(meaning->pid, action_reply::ok, text);
        superseding_ = superseding{meaning->pid, text};
    }

    void record(int32_t pid, action_reply reply, const std::string& text) {
        // Each client uses its own pids, so the events of one pid have a known order. A MODE can
        // come from several clients at once, so only its totals are comparable.
        if (pid == 0)
            ++modes_[{reply, text}];
        else
            by_pid_[pid].emplace_back(reply, text);
    }

    // A QUEUED line, its fields the count pending and the action's text.
    void queued(const std::string& pending, const std::string& text, const std::string& line) {
        std::optional<int64_t> count = number_at(pending);
        if (!count) return violation("unreadable log line: " + line);
        std::optional<action_meaning> meaning = meaning_of(in_.agents, text);
        if (!meaning) return violation("queued an action of no known form: " + line);
        // The queue-full line took the model from QUEUE_LEN to one less, and this push fills it
        // again. After two such lines in a row it would be two short, which is caught here.
        if (expect_full_push_ && pending_.size() != QUEUE_LEN - 1)
            violation("\"queue full\" dropped more than one action");
        expect_full_push_ = false;
        // Pushed before the comparison, since the logged count includes the new action: with 3
        // pending, the line must say 4.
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
        // The same text can be pending more than once; find() takes the oldest copy.
        auto found = std::find(pending_.begin(), pending_.end(), text);
        if (found == pending_.end())
            return violation("replayed an action that is not pending: " + line);
        // Replay must begin at the head of the queue. An action found further back is still
        // removed, so the model stays with the log after the report.
        if (found != pending_.begin())
            violation("replayed out of order: " + line + " (the oldest pending is '" +
                      pending_.front() + "')");
        pending_.erase(found);
        std::optional<action_meaning> meaning = meaning_of(in_.agents, text);
        if (!meaning) return violation("replayed an action of no known form: " + line);
        // Adds a write but no reply: the client was answered when the action was queued, and that
        // was recorded then.
        writes_.push_back({*meaning, line});
    }

    void dropped(const std::string& text) {
        ++out_.figures.dropped_superseded;
        std::optional<action_meaning> meaning = meaning_of(in_.agents, text);
        // The pid must be that of the write just before; a MODE has pid 0 and so matches only
        // another MODE. The window stays open, as one write may drop several actions.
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
        // An action left here would be replayed later and undo the newer write. The first one
        // found is reported and the rest are passed over, giving one violation per write.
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

    // Both are references, so the input and the result must outlive the walk.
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
    // Pointers into in.journal, which is not changed while they are in use.
    std::vector<const journal_record*> taken;
    for (const journal_record& entry : in.journal) {
        if (entry.seq != expected_seq) {
            out.violations.push_back("the journal skips from entry " +
                                     std::to_string(expected_seq) + " to " +
                                     std::to_string(entry.seq) + ": entries were lost");
        }
        // Resumes from the entry seen, so a gap is reported once: after 4, an entry 7 is reported
        // as a skip from 5 to 7, and 8 is expected next.
        expected_seq = entry.seq + 1;
        ++f.journal_entries;
        if (entry.taken()) {
            ++f.journal_taken;
            if (entry.result.ends_with("(not tagged)")) ++f.journal_untag_noops;
            taken.push_back(&entry);
        } else {
            // A refused write changed nothing in the module, so it is counted by its result and
            // left out of the pairing.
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
            // One write too many or too few shifts all the pairs after it, so only the first
            // mismatch is reported and the length checks below are skipped.
            return;
        }
    }
    // The pairs agree up to the shorter list, so the first entry beyond it in the longer list is
    // the one without a partner.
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
    // The union of both sides, so a pid known only to the clients or only to the log is compared
    // with an empty list and reported.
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
        // The same replies to the same texts in the same order; a swap of two events is a
        // disagreement too.
        if (a == l) continue;
        // Counting goes on past the limit, so that with 25 differing pids 20 are described and the
        // last line says "5 more pids disagree".
        if (++reported > 20) continue;
        out.violations.push_back("pid " + std::to_string(pid) + ": the clients were answered " +
                                 list_of(a) + ", the daemon's log has " + list_of(l));
    }
    if (reported > 20)
        out.violations.push_back(std::to_string(reported - 20) + " more pids disagree");
    // Modes are compared as totals per reply and text, so a MODE answered OK but logged as queued
    // shows up under two keys.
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

// A payload as the simulator's journal writes it between its quotes: printable ASCII but '"'
// and '\\' as itself, every other byte as \xHH. nullopt for a quote, or a backslash that does
// not begin such an escape.
std::optional<std::string> unescape(std::string_view body) {
    std::string out;
    while (!body.empty()) {
        char c = body.front();
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            body.remove_prefix(1);
            continue;
        }
        unsigned value = 0;
        // Needs all four characters, and both digits must be read as hexadecimal: "\x0a" gives the
        // byte 10, while "\x1g" stops after one digit and is refused.
        if (body.size() < 4 || body[1] != 'x' ||
            std::from_chars(body.data() + 2, body.data() + 4, value, 16).ptr != body.data() + 4)
            return std::nullopt;
        out += static_cast<char>(value);
        body.remove_prefix(4);
    }
    return out;
}
} // namespace

// The line `12 tag "5000001 2" -> ok` gives seq 12, file "tag", payload "5000001 2" and result
// "ok". The last `" -> ` is taken as the end of the payload, and the 5 skipped after it are that
// separator's length.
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
    std::optional<std::string> payload = unescape(line.substr(quote + 2, arrow - quote - 2));
    if (!payload) return std::nullopt;
    journal_record record;
    record.seq = static_cast<uint64_t>(*seq);
    record.file = line.substr(0, quote);
    record.payload = std::move(*payload);
    record.result = line.substr(arrow + 5);
    return record;
}

int32_t resolve_agent_word(const std::vector<agent_entry>& agents, std::string_view word) {
    // A number: digits, after a '+' at most (the soak sends no other sign).
    std::string_view digits = word;
    std::optional<int64_t> value = word.starts_with('-') ? std::nullopt : take_decimal(digits);
    // Agents are numbered from 1. A number outside 1 to agents.size(), or one with other text
    // after it, goes on to the name search, so with three agents "7" can still be an agent's name.
    if (value && digits.empty() && *value >= 1 && *value <= static_cast<int64_t>(agents.size()))
        return static_cast<int32_t>(*value);
    for (const agent_entry& agent : agents)
        if (equal_ignoring_case(agent.name, word)) return agent.id;
    return -1;
}

// The order matters: the walk fills the writes and replies that the two later checks read. An
// empty list of violations means that the three accounts agree.
ledger_result check_ledger(const ledger_input& in) {
    ledger_result out;
    log_walk walk(in, out);
    walk.run();
    check_journal(in, walk.writes(), out);
    check_replies(in, walk, out);
    return out;
}

} // namespace soak
