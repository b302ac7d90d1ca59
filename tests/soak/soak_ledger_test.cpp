// The soak's accounting: a history whose replies, daemon log and module journal agree passes,
// and each way one of them can lose or misplace an action is reported.

#include "soak_ledger.h"

#include "agent_fixtures.h"
#include "soak_requests.h"

#include <functional>
#include <gtest/gtest.h>

using namespace soak;

namespace {
std::string log_of(const std::vector<std::string>& messages) {
    std::string log;
    for (const std::string& m : messages)
        log += "[10:00:00] quelvarkd: " + m + "\n";
    return log;
}

std::vector<journal_record> journal_of(const std::vector<std::string>& lines) {
    std::vector<journal_record> out;
    for (const std::string& line : lines) {
        std::optional<journal_record> record = parse_journal_line(line);
        EXPECT_TRUE(record) << line;
        if (record) out.push_back(*record);
    }
    return out;
}

const std::vector<agent_entry> AGENTS = [] {
    std::vector<agent_entry> agents;
    for (const fixture_agent& agent : THREE_AGENT_LIST)
        agents.push_back({agent.id, agent.name});
    return agents;
}();

// A history where everything agrees: a direct write, four actions queued while the module is
// away, one superseded by a direct write of its pid, three replayed in order, one more queued
// and left at shutdown.
struct history {
    std::vector<std::string> log = {
        "starting, proc=/k sock=/s",
        "resolved 3 agents",
        "listening on /s",
        "tagged pid 100 -> agent 2 (mira)",
        "kernel write failed tag: Input/output error — split-brain",
        "queued (1 pending): TAG 101 PAINTR",
        "queued (2 pending): UNTAG 100",
        "queued (3 pending): MODE gaming",
        "queued (4 pending): TAG 102 1",
        "kernel reachable again — exiting split-brain",
        "tagged pid 102 -> agent 3 (paintr)",
        "dropped superseded: TAG 102 1",
        "resolved 3 agents",
        "replayed: TAG 101 PAINTR",
        "replayed: UNTAG 100",
        "replayed: MODE gaming",
        "queued (1 pending): TAG 103 +2",
        "shutting down (1 actions still queued)",
    };
    std::vector<std::string> journal = {
        R"(1 tag "100 2" -> ok 5)",   R"(2 tag "101 3" -> EIO)",  R"(3 tag "102 3" -> ok 5)",
        R"(4 tag "101 3" -> ok 5)",   R"(5 untag "100" -> ok 3)", R"(6 mode "gaming" -> ok 6)",
        R"(7 tag "103 2" -> ENODEV)",
    };
    std::vector<client_action> actions = {
        {100, "TAG 100 mira", action_reply::ok},   {101, "TAG 101 PAINTR", action_reply::queued},
        {100, "UNTAG 100", action_reply::queued},  {0, "MODE gaming", action_reply::queued},
        {102, "TAG 102 1", action_reply::queued},  {102, "TAG 102 paintr", action_reply::ok},
        {103, "TAG 103 +2", action_reply::queued},
    };

    ledger_result check() const {
        return check_ledger({actions, log_of(log), journal_of(journal), AGENTS, true});
    }
};

void replace(std::vector<std::string>& lines, const std::string& from, const std::string& to) {
    auto it = std::find(lines.begin(), lines.end(), from);
    ASSERT_NE(it, lines.end()) << from;
    if (to.empty())
        lines.erase(it);
    else
        *it = to;
}
} // namespace

TEST(SoakLedger, AgreeingHistoryPassesWithItsFigures) {
    ledger_result result = history{}.check();
    EXPECT_EQ(result.violations, std::vector<std::string>{});
    const ledger_figures& f = result.figures;
    EXPECT_EQ(f.direct_writes, 2);
    EXPECT_EQ(f.queued, 5);
    EXPECT_EQ(f.replayed, 3);
    EXPECT_EQ(f.dropped_superseded, 1);
    EXPECT_EQ(f.dropped_full, 0);
    EXPECT_EQ(f.left_at_shutdown, 1);
    EXPECT_EQ(f.max_pending, 4);
    EXPECT_EQ(f.idle_reads, 2);
    EXPECT_EQ(f.split_brain_entries, 1);
    EXPECT_EQ(f.journal_entries, 7);
    EXPECT_EQ(f.journal_taken, 5);
    EXPECT_EQ(f.journal_refused.at("EIO"), 1);
    EXPECT_EQ(f.replies_ok, 2);
    EXPECT_EQ(f.replies_queued, 5);
    EXPECT_TRUE(f.other_lines.empty());
}

TEST(SoakLedger, EachLostOrMisplacedActionIsReported) {
    struct fault {
        const char* name;
        std::function<void(history&)> apply;
        const char* reported; // a piece of the violation
    };
    const std::vector<fault> faults = {
        {"an action neither replayed nor dropped",
         [](history& h) { replace(h.log, "replayed: MODE gaming", ""); },
         "actions still queued; by the log 2 are pending"},
        {"a replay out of queue order",
         [](history& h) {
             auto first = std::find(h.log.begin(), h.log.end(), "replayed: TAG 101 PAINTR");
             ASSERT_NE(first, h.log.end());
             std::iter_swap(first, first + 1);
         },
         "replayed out of order"},
        {"an OK whose write the module never took",
         [](history& h) {
             replace(h.journal, R"(1 tag "100 2" -> ok 5)", R"(1 tag "100 2" -> EIO)");
         },
         "not the module's taken write 1"},
        {"a replay the module never took",
         [](history& h) {
             replace(h.journal, R"(6 mode "gaming" -> ok 6)", R"(6 mode "gaming" -> EBUSY)");
         },
         "never reached the module"},
        {"a write the module took that the daemon never reported",
         [](history& h) { h.journal.push_back(R"(8 untag "555" -> ok 3 (not tagged))"); },
         "not in the log; the first: journal entry 8"},
        {"a TAG written with another agent id",
         [](history& h) {
             replace(h.journal, R"(4 tag "101 3" -> ok 5)", R"(4 tag "101 1" -> ok 5)");
         },
         "is not the module's taken write 3"},
        {"a log line that writes the agent as the wrong id",
         [](history& h) {
             replace(h.log, "tagged pid 100 -> agent 2 (mira)", "tagged pid 100 -> agent 3 (mira)");
         },
         "agent 'mira' written as id 3"},
        {"an OK that the log shows queued",
         [](history& h) { h.actions[0].reply = action_reply::queued; },
         "pid 100: the clients were answered [queued TAG 100 mira, queued UNTAG 100]"},
        {"an action the daemon took that no client sent", [](history& h) { h.actions.pop_back(); },
         "pid 103: the clients were answered [], the daemon's log has [queued TAG 103 +2]"},
        {"MODE answered but not in the log",
         [](history& h) {
             h.actions.push_back({0, "MODE phone", action_reply::ok});
         },
         "MODE answers and log disagree"},
        {"a drop with no write of its pid before it",
         [](history& h) {
             replace(h.log, "tagged pid 102 -> agent 3 (paintr)",
                     "tagged pid 104 -> agent 3 (paintr)");
         },
         "dropped superseded 'TAG 102 1' without a write of the same pid"},
        {"a stale action left pending after a write of its pid",
         [](history& h) {
             replace(h.log, "dropped superseded: TAG 102 1", "");
             replace(h.log, "shutting down (1 actions still queued)",
                     "shutting down (2 actions still queued)");
         },
         "'TAG 102 1' still pending after 'TAG 102 paintr' was written"},
        {"a queued count that disagrees",
         [](history& h) {
             replace(h.log, "queued (3 pending): MODE gaming", "queued (2 pending): MODE gaming");
         },
         "the log says 2 pending after queueing"},
        {"entries lost from the journal",
         [](history& h) { replace(h.journal, R"(2 tag "101 3" -> EIO)", ""); },
         "the journal skips from entry 2 to 3"},
        {"a daemon that did not shut down cleanly",
         [](history& h) { replace(h.log, "shutting down (1 actions still queued)", ""); },
         "no shutdown line"},
        {"queue full while the pending queue is not full",
         [](history& h) {
             replace(h.log, "queued (4 pending): TAG 102 1", "queue full, dropping oldest");
         },
         "\"queue full\" with 3 actions pending"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        history h;
        f.apply(h);
        ledger_result result = h.check();
        bool found = false;
        for (const std::string& v : result.violations)
            found = found || v.find(f.reported) != std::string::npos;
        EXPECT_TRUE(found) << "wanted: " << f.reported << "\ngot:\n"
                           << ::testing::PrintToString(result.violations);
    }
}

TEST(SoakLedger, FullPendingQueueDropsItsOldestAndCountsIt) {
    std::vector<std::string> log;
    std::vector<client_action> actions;
    for (int i = 1; i <= QUEUE_LEN + 2; ++i) {
        std::string text = "UNTAG " + std::to_string(1000 + i);
        if (i > QUEUE_LEN) log.push_back("queue full, dropping oldest");
        log.push_back("queued (" + std::to_string(std::min(i, QUEUE_LEN)) + " pending): " + text);
        actions.push_back({1000 + i, text, action_reply::queued});
    }
    log.push_back("replayed: UNTAG 1003");
    log.push_back("shutting down (63 actions still queued)");
    ledger_result result =
        check_ledger({actions, log_of(log), journal_of({R"(1 untag "1003" -> ok 4 (not tagged))"}),
                      AGENTS, true});
    EXPECT_EQ(result.violations, std::vector<std::string>{});
    EXPECT_EQ(result.figures.dropped_full, 2);
    EXPECT_EQ(result.figures.journal_untag_noops, 1);
    EXPECT_EQ(result.figures.replayed + result.figures.dropped_full +
                  result.figures.left_at_shutdown,
              result.figures.queued);

    // Had the queue dropped the newest instead, the replay of the oldest left would be out of
    // order.
    log[log.size() - 2] = "replayed: UNTAG 1001";
    result = check_ledger(
        {actions, log_of(log), journal_of({R"(1 untag "1001" -> ok 4)"}), AGENTS, true});
    ASSERT_FALSE(result.violations.empty());
    EXPECT_NE(result.violations[0].find("not pending"), std::string::npos) << result.violations[0];
}

TEST(SoakLedger, JournalLinesAndAgentWordsAreReadAsTheModuleAndDaemonMeanThem) {
    std::optional<journal_record> r = parse_journal_line(R"(12 mode "ph\"o\\ne\n\x01" -> EINVAL)");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 12u);
    EXPECT_EQ(r->file, "mode");
    EXPECT_EQ(r->payload, "ph\"o\\ne\n\x01");
    EXPECT_EQ(r->result, "EINVAL");
    EXPECT_FALSE(r->taken());
    EXPECT_FALSE(parse_journal_line("tag \"1 2\" -> ok 3"));

    struct word_case {
        const char* word;
        int32_t id;
    };
    for (const word_case& c : std::vector<word_case>{{"mira", 2},
                                                     {"PAINTR", 3},
                                                     {"Brood-00", 1},
                                                     {"2", 2},
                                                     {"+2", 2},
                                                     {"03", 3},
                                                     {"4", -1},
                                                     {"0", -1},
                                                     {"-1", -1},
                                                     {"nobody", -1}}) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(resolve_agent_word(AGENTS, c.word), c.id);
    }
}

TEST(SoakRequests, FramingCutsLongLinesAndStopsTextsAtLineEnds) {
    std::string stream = std::string(1500, 'a') + "\n" + "PING\r\n" + std::string("X\0Y\n", 4) +
                         std::string(1023, 'b') + "\n" + "TAIL";
    std::vector<std::string> texts = request_texts(stream, false);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0].size(), 1023u);
    EXPECT_EQ(texts[1].size(), 477u);
    EXPECT_EQ(texts[2], "PING");
    EXPECT_EQ(texts[3], "X");
    EXPECT_EQ(texts[4], std::string(1023, 'b'));
    EXPECT_EQ(texts[5], ""); // the LF after exactly 1023 bytes is an empty line of its own
    EXPECT_EQ(request_texts(stream, true).back(), "TAIL");
}

TEST(SoakRequests, ValidSpellingsCarryTheTextTheDaemonLogs) {
    request_maker maker(7);
    for (int i = 0; i < 200; ++i) {
        request tag = maker.tag(4321);
        SCOPED_TRACE(tag.bytes);
        std::vector<std::string> texts = request_texts(tag.bytes, false);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(tag.action.starts_with("TAG 4321 "));
        EXPECT_NE(resolve_agent_word(AGENTS, tag.action.substr(9)), -1);
        EXPECT_TRUE(texts[0].starts_with("TAG ")) << texts[0];
        EXPECT_EQ(maker.untag(99).action, "UNTAG 99");
    }
}
