#pragma once

// The soak's accounting: from what the clients were answered, the daemon's log and the
// simulated module's journal, decide whether every accepted action reached the kernel or is
// accounted for. Pure: no I/O.
//
// The daemon is single-threaded, so its log and the module's journal are two views of one
// order. The log is read through the daemon's events (log_events.h) and walked once,
// simulating the daemon's pending queue:
//   QUEUED (N, TEXT)     pushes TEXT (N must be the new length)
//   QUEUE_FULL           pops the head (the queue must be full)
//   DROPPED_SUPERSEDED (TEXT)  removes the oldest pending TEXT; it must follow a write of the
//                        same pid (or a MODE), and afterwards none may be left
//   REPLAYED (TEXT)      pops the head, which must be TEXT (replays keep the order)
//   SHUTTING_DOWN (N)    N must be the queue's length
// Every write the log reports (TAGGED, UNTAGGED, MODE_SET and REPLAYED) must be the next journal
// entry that the module took, and the journal may hold no other taken write. Each client's OK
// is matched to a direct write in the log, and each "OK queued" to a QUEUED line, per pid in
// the order the client sent them (MODE by count, as any client may send it).

#include "daemon_facts.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

enum class action_reply { ok, queued };

// A TAG, UNTAG or MODE that a client was answered "OK" or "OK queued (split-brain)".
struct client_action {
    int32_t pid;      // 0 for MODE
    std::string text; // the action as the daemon writes it down: "TAG 812 mira", "UNTAG 812",
                      // "MODE phone"
    action_reply reply;
};

// One line of the module's journal.
struct journal_record {
    uint64_t seq = 0;
    std::string file;
    std::string payload; // unescaped
    std::string result;  // "ok 5", "ok 3 (not tagged)", "EIO"
    bool taken() const { return result.starts_with("ok"); }
};

// `7 tag "812 2" -> ok 5`, the payload between the quotes in the simulator's escaping (printable
// ASCII but '"' and '\\' as itself, every other byte as \xHH); nullopt for anything else.
std::optional<journal_record> parse_journal_line(std::string_view line);

struct agent_entry {
    int32_t id;
    std::string name;
};

// The agent id the daemon writes for the agent word of a TAG: a number from 1 to the count of
// agents is taken as it is, else a name compared ignoring case; -1 for none.
int32_t resolve_agent_word(const std::vector<agent_entry>& agents, std::string_view word);

struct ledger_input {
    std::vector<client_action> actions;  // each pid's actions in the order its client sent them
    std::string daemon_log;              // the daemon's standard error, whole
    std::vector<journal_record> journal; // every entry since the module started, oldest first
    std::vector<agent_entry> agents;
    bool daemon_stopped = true; // the log must then end with the shutdown line
};

struct ledger_figures {
    int direct_writes = 0;      // actions the daemon wrote when asked
    int queued = 0;             // QUEUED lines
    int replayed = 0;           // REPLAYED lines
    int dropped_superseded = 0; // DROPPED_SUPERSEDED lines
    int dropped_full = 0;       // QUEUE_FULL lines
    int left_at_shutdown = -1;  // the shutdown line's count; -1 when the log has none
    int max_pending = 0;
    int idle_reads = 0;          // AGENTS_RESOLVED lines (start-up and idle ticks)
    int split_brain_entries = 0; // lines that enter split-brain
    int stalled_closings = 0;
    int journal_entries = 0;
    int journal_taken = 0;
    int journal_untag_noops = 0;
    std::map<std::string, int> journal_refused; // by errno name
    int replies_ok = 0;
    int replies_queued = 0;
    std::vector<std::string> other_lines; // log lines of no known form
};

struct ledger_result {
    ledger_figures figures;
    std::vector<std::string> violations;
};

ledger_result check_ledger(const ledger_input& in);

} // namespace soak
