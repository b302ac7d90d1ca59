// The soak's accounting: a history whose replies, daemon log and module journal agree passes,
// and each way one of them can lose or misplace an action is reported.

#include "soak_ledger.h"

#include "agent_fixtures.h"
#include "log_lines.h"
#include "sim_module.h"
#include "soak_requests.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

using namespace soak;

namespace {
// The daemon's lines of the pending queue and of writes, as its log words them.
std::string tagged(int pid, int id, const char* word) {
    // The id and the word are given apart, so a test can make them disagree: tagged(100, 3,
    // "mira") pairs the word with an id that the agent list does not give it.
    return event_text(log_event::TAGGED, pid, id, word);
}

// The prefix carries the same time on each line, so the position in the log is the sole sign of
// order.
std::string log_of(const std::vector<std::string>& messages) {
    std::string log;
    for (const std::string& m : messages)
        log += "[10:00:00] quelvarkd: " + m + "\n";
    return log;
}

// A line that does not parse fails the test but does not stop it. The guard before push_back keeps
// the empty optional from being dereferenced, and the entry is then absent from the result.
std::vector<journal_record> journal_of(const std::vector<std::string>& lines) {
    std::vector<journal_record> out;
    for (const std::string& line : lines) {
        std::optional<journal_record> record = parse_journal_line(line);
        EXPECT_TRUE(record) << line;
        if (record) out.push_back(*record);
    }
    return out;
}

// The lambda is called on the spot, so the list can be filled in a loop and still be const.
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
    // Pending count by these lines: the four QUEUED lines bring it to 4, the drop after the direct
    // TAG 102 to 3, the three replays to 0, and TAG 103 to 1, which the shutdown line repeats. A
    // line added or removed here has to keep the later counts in step.
    std::vector<std::string> log = {
        event_text(log_event::STARTING, "/k", "/s"),
        event_text(log_event::AGENTS_RESOLVED, size_t{3}),
        event_text(log_event::LISTENING, "/s"),
        tagged(100, 2, "mira"),
        event_text(log_event::WRITE_FAILED, "tag", strerror(EIO)),
        queued_event(1, "TAG 101 PAINTR"),
        queued_event(2, "UNTAG 100"),
        queued_event(3, "MODE gaming"),
        queued_event(4, "TAG 102 1"),
        log_event::REACHABLE_WRITING,
        tagged(102, 3, "paintr"),
        superseded_event("TAG 102 1"),
        event_text(log_event::AGENTS_RESOLVED, size_t{3}),
        replayed_event("TAG 101 PAINTR"),
        replayed_event("UNTAG 100"),
        replayed_event("MODE gaming"),
        queued_event(1, "TAG 103 +2"),
        shutting_down_event(1),
    };
    // Entries 2 and 7 are refused, so the taken writes are entries 1, 3, 4, 5 and 6, in the order
    // of the log's two TAGGED and three REPLAYED lines. Taken write 3 is therefore entry 4. The
    // number after "ok" is the payload's length, 5 for "101 3".
    std::vector<std::string> journal = {
        R"(1 tag "100 2" -> ok 5)",   R"(2 tag "101 3" -> EIO)",  R"(3 tag "102 3" -> ok 5)",
        R"(4 tag "101 3" -> ok 5)",   R"(5 untag "100" -> ok 3)", R"(6 mode "gaming" -> ok 6)",
        R"(7 tag "103 2" -> ENODEV)",
    };
    // Order counts within a pid, not between pids: pid 102 must have its queued TAG before its
    // direct one, as in the log. The agent word stays as the client spelled it, so "PAINTR" here
    // meets id 3 in the journal.
    std::vector<client_action> actions = {
        {100, "TAG 100 mira", action_reply::ok},   {101, "TAG 101 PAINTR", action_reply::queued},
        {100, "UNTAG 100", action_reply::queued},  {0, "MODE gaming", action_reply::queued},
        {102, "TAG 102 1", action_reply::queued},  {102, "TAG 102 paintr", action_reply::ok},
        {103, "TAG 103 +2", action_reply::queued},
    };

    // The final true says that the daemon has stopped, which makes the shutdown line compulsory.
    // The text log and journal are rebuilt from the vectors on each call, so changes made to them
    // beforehand take effect.
    ledger_result check() const {
        return check_ledger({actions, log_of(log), journal_of(journal), AGENTS, true});
    }
};

// Changes the first line equal to from, or erases it when to is empty. If the fixture no longer
// holds that line, the assertion fails the test, so a fault cannot go unapplied unnoticed; it
// returns from this helper alone and the caller carries on.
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
    // The direct writes are the TAGGED lines for pids 100 and 102; replays are counted apart.
    EXPECT_EQ(f.direct_writes, 2);
    // The queue's books balance: 5 queued are 3 replayed, 1 superseded, 0 dropped when full and 1
    // left at shutdown.
    EXPECT_EQ(f.queued, 5);
    EXPECT_EQ(f.replayed, 3);
    EXPECT_EQ(f.dropped_superseded, 1);
    EXPECT_EQ(f.dropped_full, 0);
    EXPECT_EQ(f.left_at_shutdown, 1);
    EXPECT_EQ(f.max_pending, 4);
    EXPECT_EQ(f.idle_reads, 2);
    EXPECT_EQ(f.split_brain_entries, 1);
    // The 7 entries are 5 taken, one EIO and one ENODEV.
    EXPECT_EQ(f.journal_entries, 7);
    EXPECT_EQ(f.journal_taken, 5);
    // The figures are const here, so the map is read with at(), which throws if EIO was not
    // counted and so fails the test.
    EXPECT_EQ(f.journal_refused.at("EIO"), 1);
    EXPECT_EQ(f.replies_ok, 2);
    EXPECT_EQ(f.replies_queued, 5);
    EXPECT_TRUE(f.other_lines.empty());
}

TEST(SoakLedger, EachLostOrMisplacedActionIsReported) {
    // A fault changes one fresh history and names a piece of the message it must cause. A piece is
    // enough because one change can break several rules at once.
    struct fault {
        const char* name;
        std::function<void(history&)> apply;
        const char* reported; // a piece of the violation
    };
    // In the first case the missing replay leaves MODE gaming in the queue. TAG 103 then makes it
    // 2 pending, while the shutdown line still says 1.
    const std::vector<fault> faults = {
        {"an action neither replayed nor dropped",
         [](history& h) { replace(h.log, replayed_event("MODE gaming"), ""); },
         "actions still queued; by the log 2 are pending"},
        {"a replay out of queue order",
         [](history& h) {
             // The swap puts UNTAG 100 first while TAG 101 PAINTR is still the head of the queue.
             // The next element exists because two more replays follow this one.
             auto first = std::find(h.log.begin(), h.log.end(), replayed_event("TAG 101 PAINTR"));
             ASSERT_NE(first, h.log.end());
             std::iter_swap(first, first + 1);
         },
         "replayed out of order"},
        {"an OK whose write the module never took",
         [](history& h) {
             // With entry 1 refused, the first taken write becomes entry 3, "102 3", which does
             // not match the log's first write, TAG 100.
             replace(h.journal, R"(1 tag "100 2" -> ok 5)", R"(1 tag "100 2" -> EIO)");
         },
         "not the module's taken write 1"},
        {"a replay the module never took",
         [](history& h) {
             // Four taken writes remain for the five in the log, so the last one, MODE gaming, has
             // no entry left to match.
             replace(h.journal, R"(6 mode "gaming" -> ok 6)", R"(6 mode "gaming" -> EBUSY)");
         },
         "never reached the module"},
        {"a write the module took that the daemon never reported",
         [](history& h) { h.journal.push_back(R"(8 untag "555" -> ok 3 (not tagged))"); },
         "not in the log; the first: journal entry 8"},
        {"a TAG written with another agent id",
         [](history& h) {
             // Entry 4 is the third taken write, as entry 2 was refused, hence the 3 in the
             // expected message. PAINTR resolves to 3, not 1.
             replace(h.journal, R"(4 tag "101 3" -> ok 5)", R"(4 tag "101 1" -> ok 5)");
         },
         "is not the module's taken write 3"},
        {"a log line that writes the agent as the wrong id",
         [](history& h) { replace(h.log, tagged(100, 2, "mira"), tagged(100, 3, "mira")); },
         "agent 'mira' written as id 3"},
        {"an OK that the log shows queued",
         [](history& h) { h.actions[0].reply = action_reply::queued; },
         "pid 100: the clients were answered [queued TAG 100 mira, queued UNTAG 100]"},
        {"an action the daemon took that no client sent", [](history& h) { h.actions.pop_back(); },
         "pid 103: the clients were answered [], the daemon's log has [queued TAG 103 +2]"},
        {"MODE answered but not in the log",
         [](history& h) {
             // The history's one MODE is queued, so an extra direct answer has no MODE_SET line to
             // pair with. MODE goes under pid 0 and is matched by count.
             h.actions.push_back({0, "MODE phone", action_reply::ok});
         },
         "MODE answers and log disagree"},
        {"a drop with no write of its pid before it",
         [](history& h) { replace(h.log, tagged(102, 3, "paintr"), tagged(104, 3, "paintr")); },
         "dropped superseded 'TAG 102 1' without a write of the same pid"},
        {"a stale action left pending after a write of its pid",
         [](history& h) {
             // Without the drop, TAG 102 1 outlives the direct write of its pid. It and TAG 103 +2
             // would both remain at the end, so the shutdown count goes from 1 to 2.
             replace(h.log, superseded_event("TAG 102 1"), "");
             replace(h.log, shutting_down_event(1), shutting_down_event(2));
         },
         "'TAG 102 1' still pending after 'TAG 102 paintr' was written"},
        {"a queued count that disagrees",
         [](history& h) {
             // MODE gaming is the third action queued, so the length after it must be 3, not 2.
             replace(h.log, queued_event(3, "MODE gaming"), queued_event(2, "MODE gaming"));
         },
         "the log says 2 pending after queueing"},
        {"entries lost from the journal",
         [](history& h) { replace(h.journal, R"(2 tag "101 3" -> EIO)", ""); },
         "the journal skips from entry 2 to 3"},
        {"a daemon that did not shut down cleanly",
         [](history& h) { replace(h.log, shutting_down_event(1), ""); }, "no shutdown line"},
        {"queue full while the pending queue is not full",
         [](history& h) { replace(h.log, queued_event(4, "TAG 102 1"), log_event::QUEUE_FULL); },
         "\"queue full\" with 3 actions pending"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        // A new history for each fault keeps one change from leaking into the next case.
        history h;
        f.apply(h);
        ledger_result result = h.check();
        // The expected text may be in any violation, since the change can also set off others
        // before it.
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
    // Two more actions than the queue holds: 1001 and 1002 are pushed out, and 1003 becomes the
    // head.
    for (int i = 1; i <= soak::QUEUE_LEN + 2; ++i) {
        // Distinct pids keep the superseding rule out of this test.
        std::string text = "UNTAG " + std::to_string(1000 + i);
        if (i > soak::QUEUE_LEN) log.push_back(log_event::QUEUE_FULL);
        // Past the limit, QUEUE_FULL has just removed the head, so the new length is QUEUE_LEN
        // again and not i.
        log.push_back(queued_event(static_cast<size_t>(std::min(i, soak::QUEUE_LEN)), text));
        actions.push_back({1000 + i, text, action_reply::queued});
    }
    log.push_back(replayed_event("UNTAG 1003"));
    // One replay from a full queue leaves QUEUE_LEN - 1.
    log.push_back(shutting_down_event(soak::QUEUE_LEN - 1));
    ledger_result result =
        check_ledger({actions, log_of(log), journal_of({R"(1 untag "1003" -> ok 4 (not tagged))"}),
                      AGENTS, true});
    EXPECT_EQ(result.violations, std::vector<std::string>{});
    EXPECT_EQ(result.figures.dropped_full, 2);
    // A result of "ok 4 (not tagged)" counts as taken and also as an untag without effect.
    EXPECT_EQ(result.figures.journal_untag_noops, 1);
    // QUEUE_LEN + 2 queued equals 1 replayed, 2 dropped and QUEUE_LEN - 1 left. Nothing is
    // superseded here, so that term is absent.
    EXPECT_EQ(result.figures.replayed + result.figures.dropped_full +
                  result.figures.left_at_shutdown,
              result.figures.queued);

    // Had the queue dropped the newest instead, the replay of the oldest left would be out of
    // order.
    log[log.size() - 2] = replayed_event("UNTAG 1001");
    // The journal is changed along with the log, so the two still agree on the write and the fault
    // lies in the queue alone: 1001 went with the first QUEUE_FULL.
    result = check_ledger(
        {actions, log_of(log), journal_of({R"(1 untag "1001" -> ok 4)"}), AGENTS, true});
    // Stops the test before violations[0] would be read from an empty vector.
    ASSERT_FALSE(result.violations.empty());
    EXPECT_NE(result.violations[0].find("not pending"), std::string::npos) << result.violations[0];
}

TEST(SoakLedger, JournalLinesAndAgentWordsAreReadAsTheModuleAndDaemonMeanThem) {
    std::optional<journal_record> r =
        parse_journal_line(R"(12 mode "ph\x22o\x5cne\x0a\x01" -> EINVAL)");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 12u);
    EXPECT_EQ(r->file, "mode");
    // The escapes \x22, \x5c, \x0a and \x01 come back as a quote, a backslash, a line feed and the
    // byte 1.
    EXPECT_EQ(r->payload, "ph\"o\\ne\n\x01");
    EXPECT_EQ(r->result, "EINVAL");
    EXPECT_FALSE(r->taken());
    // No sequence number; a quote or a backslash that the simulator would have escaped.
    for (const char* bad : {"tag \"1 2\" -> ok 3", R"(3 mode "a"b" -> EINVAL)",
                            R"(3 mode "a\nb" -> EINVAL)", R"(3 mode "a\\b" -> EINVAL)",
                            R"(3 mode "a\x4" -> EINVAL)", R"(3 mode "a\xg1" -> EINVAL)"}) {
        // These are raw strings, so "a\nb" holds a backslash and an n, not a line feed. The last
        // two cases have an escape with one hex digit and one with a digit that is not hex.
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_journal_line(bad));
    }

    struct word_case {
        const char* word;
        int32_t id;
    };
    // With three agents, "4" and "0" fall outside 1 to 3 and give -1. A sign or a leading zero
    // still reads as a number, so "+2" is 2 and "03" is 3.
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

// The simulator writes its journal lines and the ledger reads them: every byte a write may carry
// comes back as it was, text that looks like the line's own syntax included.
TEST(SoakLedger, EveryPayloadOfTheSimulatorsJournalIsReadBackExactly) {
    std::string every_byte;
    // The counter is an int because an 8-bit type would wrap before reaching 256 and the loop
    // would not end.
    for (int c = 0; c < 256; ++c)
        every_byte += static_cast<char>(c);
    for (const std::string& payload :
         {every_byte, std::string(R"(1 2" -> ok 5 "\x41)"), std::string()}) {
        // Escaped, so that control bytes and the NUL do not reach the test's output raw.
        SCOPED_TRACE(escaped(payload));
        std::optional<journal_record> r = parse_journal_line(simkernel::format_journal_entry(
            {7, simkernel::sim_file::tag, payload, 0, payload.size(), false}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->seq, 7u);
        EXPECT_EQ(r->file, "tag");
        EXPECT_EQ(r->payload, payload);
        // The byte count must survive too: "ok 256" for the full set and "ok 0" for the empty
        // payload.
        EXPECT_EQ(r->result, "ok " + std::to_string(payload.size()));
    }
}

TEST(SoakRequests, FramingCutsLongLinesAndStopsTextsAtLineEnds) {
    const size_t overlong = REQUEST_LINE_MAX + 477;
    // The length 4 is given because a plain literal would end at its NUL and lose the "Y" and the
    // line feed.
    std::string stream = std::string(overlong, 'a') + "\n" + "PING\r\n" + std::string("X\0Y\n", 4) +
                         std::string(REQUEST_LINE_MAX, 'b') + "\n" + "TAIL";
    std::vector<std::string> texts = request_texts(stream, false);
    // TAIL is not among the six, as it has no line end and the second argument is false.
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0].size(), REQUEST_LINE_MAX);
    // The bytes past the limit are not thrown away: the remaining 477 form a text of their own.
    EXPECT_EQ(texts[1].size(), overlong - REQUEST_LINE_MAX);
    EXPECT_EQ(texts[2], "PING");
    // The NUL ends the text, so "Y" is dropped up to the line feed.
    EXPECT_EQ(texts[3], "X");
    EXPECT_EQ(texts[4], std::string(REQUEST_LINE_MAX, 'b'));
    EXPECT_EQ(texts[5], ""); // the LF after a whole line's bytes is an empty line of its own
    // With true, the unfinished last line counts as a text.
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
        // "TAG 4321 " is 9 characters long, so substr(9) is the agent word, which must resolve to
        // a known agent.
        EXPECT_NE(resolve_agent_word(AGENTS, tag.action.substr(9)), -1);
        // The bytes sent are checked for the command alone, while the action must have the exact
        // pid and spacing.
        EXPECT_TRUE(texts[0].starts_with("TAG ")) << texts[0];
        EXPECT_EQ(maker.untag(99).action, "UNTAG 99");
    }
}
