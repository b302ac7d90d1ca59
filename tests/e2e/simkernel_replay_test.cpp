// The daemon on the simulated kernel module where the module refuses a payload, where a queued
// TAG's process has gone by the time the module is back, and where the module answers EINTR
// of its own accord: no action jams the pending queue, none reaches another process, and the
// daemon never retries without end.

#include "simkernel_harness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
using strings = std::vector<std::string>;

// An action at the head of the queue that the module refuses at replay (agent 1 is no longer
// listed once the module comes back) is dropped, and the actions behind it are replayed.
TEST_F(SimkernelTest, RefusedActionAtTheHeadIsDroppedAndTheRestReplayed) {
    start_daemon();
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    for (const char* request : {"TAG 2147480812 1", "UNTAG 2147480700", "MODE gaming"})
        EXPECT_EQ(ask(request), "OK queued (split-brain)") << request;
    ASSERT_EQ(control("AGENTS 10:alpha:x,20:beta:y"), "OK 2 agents");
    ASSERT_EQ(control("LOAD"), "OK loaded");
    ASSERT_TRUE(daemon.wait_for_message(event_text(log_event::REPLAYED, "MODE gaming"), 15s))
        << log();
    EXPECT_EQ(count_messages(log(), event_text(log_event::DROPPED_REFUSED, "TAG 2147480812 1")), 1)
        << log();
    EXPECT_EQ(journal(),
              (strings{R"(tag "2147480812 1" -> EINVAL)",
                       R"(untag "2147480700" -> ok 10 (not tagged))", R"(mode "gaming" -> ok 6)"}));
    // Later ticks find nothing left to replay: no flapping in and out of split-brain.
    wait_for_tick();
    EXPECT_EQ(count_events(log(), log_event::ENTERING_SPLIT_BRAIN) +
                  count_events(log(), log_event::LEAVING_SPLIT_BRAIN),
              2)
        << log();
    EXPECT_EQ(journal().size(), 3u);
}

// The TAG of a process that ended while the module was away is dropped without a write; the
// TAG of one still running is replayed.
TEST_F(SimkernelTest, TagOfAProcessGoneWhileTheModuleWasAwayIsNotWritten) {
    child_process gone, living;
    ASSERT_EQ(gone.start(sleeping_child()), 0);
    ASSERT_EQ(living.start(sleeping_child()), 0);
    const std::string gone_pid = std::to_string(gone.pid());
    const std::string living_pid = std::to_string(living.pid());

    start_daemon();
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    for (const std::string& request : {"TAG " + gone_pid + " mira", "TAG " + living_pid + " mira",
                                       std::string("UNTAG 2147480700")})
        EXPECT_EQ(ask(request), "OK queued (split-brain)") << request;
    ASSERT_TRUE(gone.stop(SIGKILL, 10s));
    ASSERT_EQ(control("LOAD"), "OK loaded");
    ASSERT_TRUE(daemon.wait_for_message(event_text(log_event::REPLAYED, "UNTAG 2147480700"), 15s))
        << log();
    const std::string gone_tag = "TAG " + gone_pid + " mira";
    EXPECT_EQ(count_messages(log(), event_text(log_event::DROPPED_STALE, gone_tag.c_str())), 1)
        << log();
    const std::string living_payload = living_pid + " 2";
    EXPECT_EQ(journal(), (strings{"tag \"" + living_payload + "\" -> ok " +
                                      std::to_string(living_payload.size()),
                                  R"(untag "2147480700" -> ok 10 (not tagged))"}));
}

// A module that keeps answering EINTR without any signal: each call is tried four times, then
// taken as the failure it is, and the daemon answers and stops as usual.
TEST_F(SimkernelTest, InterruptedCallsAreRetriedOnlyAFewTimes) {
    start_daemon();
    ASSERT_EQ(control("FAIL tag EINTR 1000"), "OK");
    EXPECT_EQ(ask("TAG 812 mira"), "OK queued (split-brain)");
    EXPECT_EQ(count_messages(log(), event_text(log_event::WRITE_FAILED, "tag", strerror(EINTR))), 1)
        << log();
    // The write and three more tries, each journalled by the module.
    EXPECT_EQ(journal(), strings(4, R"(tag "812 2" -> EINTR)"));
    ASSERT_EQ(control("DENY status EINTR"), "OK");
    EXPECT_EQ(ask("STATUS"), "ERR kernel unreachable (split-brain, 1 queued)");
    EXPECT_EQ(ask("PING"), "PONG");
    EXPECT_EQ(daemon.stop(), 0);
}
} // namespace
