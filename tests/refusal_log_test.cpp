// The bounds of refusal lines: each uid's bucket over time, on a clock the test gives; the
// table of uids when more uids are refused than it holds; the lines as they are logged, whose
// uid survives a request of any length; and the closing count of a connection.

#include "refusal_log.h"

#include "byte_escape.h"
#include "commands.h"
#include "daemon_state.h"
#include "log.h"
#include "wire_protocol.h"

#include "log_capture.h"
#include "log_lines.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
constexpr uid_t ALICE = 1001, BOB = 2002;
constexpr int64_t START_MS = 1'000'000;

// How many of the next `tries` refusals `bucket` lets through at once.
unsigned lines_taken(refusal_bucket& bucket, unsigned tries) {
    unsigned taken = 0;
    for (unsigned i = 0; i < tries; ++i)
        if (take_line(bucket)) ++taken;
    return taken;
}

TEST(RefusalBucket, BurstThenOneLinePerRefill) {
    refusal_budget budget;
    refusal_bucket& alice = bucket_of(budget, ALICE, START_MS);
    EXPECT_EQ(lines_taken(alice, 100), REFUSAL_LINES_BURST);
    // Just before a refill nothing more; at it, one line; after three refills, three.
    EXPECT_EQ(lines_taken(bucket_of(budget, ALICE, START_MS + REFUSAL_LINE_REFILL_MS - 1), 5), 0u);
    EXPECT_EQ(lines_taken(bucket_of(budget, ALICE, START_MS + REFUSAL_LINE_REFILL_MS), 5), 1u);
    EXPECT_EQ(lines_taken(bucket_of(budget, ALICE, START_MS + 4 * REFUSAL_LINE_REFILL_MS), 5), 3u);
    // A long quiet fills the bucket, and no more than that.
    EXPECT_EQ(lines_taken(bucket_of(budget, ALICE, START_MS + 1000 * REFUSAL_LINE_REFILL_MS), 100),
              REFUSAL_LINES_BURST);
    // Another uid has its own bucket, untouched by Alice's refusals.
    EXPECT_EQ(lines_taken(bucket_of(budget, BOB, START_MS), 100), REFUSAL_LINES_BURST);
}

TEST(RefusalBucket, CountIsDueOncePerInterval) {
    refusal_budget budget;
    refusal_bucket& alice = bucket_of(budget, ALICE, START_MS);
    EXPECT_EQ(take_due_count(alice, START_MS, true), 0u) << "nothing counted, nothing to log";
    alice.unlogged = 7;
    EXPECT_EQ(take_due_count(alice, START_MS + REFUSAL_SUMMARY_INTERVAL_MS - 1, false), 0u);
    EXPECT_EQ(take_due_count(alice, START_MS + REFUSAL_SUMMARY_INTERVAL_MS, false), 7u);
    alice.unlogged = 3;
    // The next count comes an interval after the last, not after the first.
    EXPECT_EQ(take_due_count(alice, START_MS + 2 * REFUSAL_SUMMARY_INTERVAL_MS - 1, false), 0u);
    // At shutdown every count goes out, due or not.
    EXPECT_EQ(take_due_count(alice, START_MS + REFUSAL_SUMMARY_INTERVAL_MS + 1, true), 3u);
    EXPECT_EQ(alice.unlogged, 0u);
}

// A full table: a uid whose bucket holds something to remember keeps its slot, one at rest
// gives it up, and the uids that find none share the last bucket.
TEST(RefusalBucket, FullTableSharesOneBucketAmongTheRest) {
    refusal_budget budget;
    // The first uid takes one line, which the next refill gives back; the others all of theirs.
    EXPECT_TRUE(take_line(bucket_of(budget, 10'000, START_MS)));
    for (uid_t uid = 1; uid < REFUSING_UIDS_MAX; ++uid)
        EXPECT_EQ(lines_taken(bucket_of(budget, 10'000 + uid, START_MS), 100), REFUSAL_LINES_BURST);
    refusal_bucket& alice = bucket_of(budget, ALICE, START_MS);
    refusal_bucket& bob = bucket_of(budget, BOB, START_MS);
    EXPECT_EQ(&alice, &budget.others);
    EXPECT_EQ(&bob, &budget.others);
    EXPECT_EQ(lines_taken(alice, 100), REFUSAL_LINES_BURST) << "one burst for both";
    EXPECT_FALSE(take_line(bob));

    // Once the first uid's bucket has filled up again, its slot goes to the next uid that needs
    // one, and the uid gets a fresh slot when it is refused again.
    const int64_t later = START_MS + REFUSAL_LINE_REFILL_MS;
    refusal_bucket& alice_later = bucket_of(budget, ALICE, later);
    EXPECT_EQ(&alice_later, &budget.uids[0]);
    EXPECT_EQ(alice_later.uid, ALICE);
    EXPECT_EQ(lines_taken(alice_later, 100), REFUSAL_LINES_BURST);
    EXPECT_EQ(&bucket_of(budget, 10'000, later), &budget.others);

    // A slot with a count still to log is never given up.
    budget.uids[1].unlogged = 1;
    refusal_bucket& bob_later = bucket_of(budget, BOB, START_MS + 100 * REFUSAL_LINE_REFILL_MS);
    EXPECT_NE(&bob_later, &budget.uids[1]);
    EXPECT_EQ(budget.uids[1].uid, 10'001u);
}

class RefusalLog : public testing::Test {
  protected:
    void SetUp() override { start_state(state, {}); }

    // The messages logged while `step` ran.
    template <typename Step>
    std::vector<std::string> logged(Step step) {
        log_capture err(state.log);
        step();
        return log_messages(err.finish());
    }

    daemon_state state;
};

// However long the escaped request, the line keeps its uid whole: the request is cut instead,
// never inside an escape, and the line is no longer than a log line.
TEST_F(RefusalLog, UidSurvivesTheLongestRequest) {
    const uid_t widest = 4'294'967'294u; // ten digits
    for (char byte : {'\xff', 'a', '\x1b'}) {
        SCOPED_TRACE(int{static_cast<unsigned char>(byte)});
        start_state(state, {});
        std::string request = "MODE " + std::string(REQUEST_LINE_MAX - 5, byte);
        peer_identity peer{.judged_by_owner_policy = true, .uid = widest};
        std::vector<std::string> lines = logged([&] { log_refused(state, peer, request); });
        ASSERT_EQ(lines.size(), 1u);
        std::optional<std::vector<std::string>> fields = event_fields(lines[0], log_event::REFUSED);
        ASSERT_TRUE(fields.has_value()) << lines[0];
        EXPECT_EQ((*fields)[1], std::to_string(widest));
        const std::string shown = (*fields)[0], whole = escaped(request);
        EXPECT_TRUE(whole.starts_with(shown));
        EXPECT_LE(lines[0].size(), LOG_MESSAGE_MAX);
        // Cut only as far as it must be: a whole escape more would not have fitted.
        if (shown != whole) {
            EXPECT_GT(lines[0].size() + ESCAPED_BYTE_MAX, LOG_MESSAGE_MAX);
        }

        peer_identity elsewhere{.uid = widest};
        lines = logged([&] { log_refused_namespace(state, elsewhere, request); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(is_event(lines[0], log_event::NAMESPACE_REFUSED)) << lines[0];
    }
}

// A connection logs its first ten refusals and counts the rest: exactly ten leave no count to
// log, eleven a count of one.
TEST_F(RefusalLog, ConnectionCountsOnlyWhatItDidNotLog) {
    for (unsigned refusals : {REFUSALS_LOGGED_MAX, REFUSALS_LOGGED_MAX + 1}) {
        SCOPED_TRACE(refusals);
        start_state(state, {});
        peer_identity peer{.judged_by_owner_policy = true, .uid = ALICE};
        std::vector<std::string> lines = logged([&] {
            for (unsigned i = 0; i < refusals; ++i)
                log_refused(state, peer, "MODE gaming");
            log_connection_refusals(state, peer);
        });
        std::vector<std::string> expected(REFUSALS_LOGGED_MAX,
                                          event_text(log_event::REFUSED, "MODE gaming", ALICE));
        if (refusals > REFUSALS_LOGGED_MAX)
            expected.push_back(event_text(log_event::REFUSALS_NOT_LOGGED, 1, ALICE));
        EXPECT_EQ(lines, expected);
    }
}

// Connection after connection of one user: the lines stop at the uid's burst, and what was not
// logged is counted, to be logged at shutdown; another user still has lines of its own.
TEST_F(RefusalLog, ReconnectingUserRunsOutOfLinesAndIsCounted) {
    constexpr int CONNECTIONS = 50, REFUSALS = 12;
    std::vector<std::string> lines = logged([&] {
        for (int connection = 0; connection < CONNECTIONS; ++connection) {
            peer_identity peer{.judged_by_owner_policy = true, .uid = ALICE};
            for (int i = 0; i < REFUSALS; ++i)
                log_refused(state, peer, "MODE gaming");
            log_connection_refusals(state, peer);
        }
    });
    // A refill may come while the test runs on a slow machine: at most one more line.
    EXPECT_GE(lines.size(), REFUSAL_LINES_BURST);
    EXPECT_LE(lines.size(), REFUSAL_LINES_BURST + 1);

    peer_identity bob{.judged_by_owner_policy = true, .uid = BOB};
    EXPECT_EQ(logged([&] { log_refused(state, bob, "MODE phone"); }),
              std::vector<std::string>{event_text(log_event::REFUSED, "MODE phone", BOB)});

    std::vector<std::string> held =
        logged([&] { log_held_refusals(state.refusals, state.log, true); });
    ASSERT_EQ(held.size(), 1u);
    std::optional<std::vector<std::string>> count =
        event_fields(held[0], log_event::REFUSALS_NOT_LOGGED);
    ASSERT_TRUE(count.has_value()) << held[0];
    EXPECT_EQ((*count)[1], std::to_string(ALICE));
    // Every refusal is in a line or in a count.
    long in_lines = 0;
    for (const std::string& line : lines) {
        // A count's line reads as a refusal's too ("refused %s from uid %u"): it is tried first.
        if (std::optional<std::vector<std::string>> more =
                event_fields(line, log_event::REFUSALS_NOT_LOGGED))
            in_lines += std::stol((*more)[0]);
        else if (is_event(line, log_event::REFUSED))
            ++in_lines;
    }
    EXPECT_EQ(in_lines + std::stol((*count)[0]), long{CONNECTIONS} * REFUSALS);
    EXPECT_TRUE(logged([&] { log_held_refusals(state.refusals, state.log, true); }).empty());
}

} // namespace
