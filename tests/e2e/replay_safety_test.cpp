// Actions that must not be replayed: one the kernel refuses (it would refuse it again and block
// every action behind it) and a TAG whose process is gone (its pid may name another process by
// the time the kernel is back). A kernel directory of plain files stands in for the module; a
// symlink to /proc/self/clear_refs stands in for a module that refuses these payloads with
// EINVAL.

#include "daemon_harness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace {
using lines = std::vector<std::string>;

const std::string KERNEL_REFUSED_TAG =
    event_text(log_event::KERNEL_REFUSED, TAG_FILE, strerror(EINVAL));
const std::string NONE_QUEUED_AT_SHUTDOWN = event_text(log_event::SHUTTING_DOWN, size_t{0});

class ReplaySafety : public DaemonTest {
  protected:
    void refuse_payloads(const std::string& name) const {
        kernel->remove(name);
        fs::create_symlink("/proc/self/clear_refs", kernel->file(name));
    }
};

TEST_F(ReplaySafety, RefusedCommandIsAnsweredAndNothingQueued) {
    refuse_payloads(TAG_FILE);
    start_daemon();
    client c(sock_path);
    EXPECT_EQ(c.ask("TAG 812 mira\n"), "ERR kernel refused\n");
    // Still out of split-brain: the next write logs no return of the kernel.
    EXPECT_EQ(c.ask("MODE gaming\n"), "OK\n");
    c.close_now();
    EXPECT_EQ(daemon.stop(), 0);
    lines expected = start_up_messages(kernel_dir, sock_path);
    expected.insert(expected.end(), {KERNEL_REFUSED_TAG, event_text(log_event::MODE_SET, "gaming"),
                                     asked_by_this_process(), NONE_QUEUED_AT_SHUTDOWN});
    EXPECT_EQ(messages(), expected);
}

TEST_F(ReplaySafety, RefusedActionAtTheHeadIsDroppedAndTheRestReplayed) {
    start_daemon();
    kernel->remove_control_files();
    {
        client c(sock_path);
        for (const char* request : {"TAG 2147483000 mira\n", "UNTAG 2147480007\n", "MODE gaming\n"})
            EXPECT_EQ(c.ask(request), QUEUED);
    }
    refuse_payloads(TAG_FILE);
    kernel->put(UNTAG_FILE, "");
    kernel->put(MODE_FILE, "");
    ASSERT_TRUE(daemon.wait_for_message(replayed_event("MODE gaming"), TICK_WAIT)) << log();
    EXPECT_TRUE(
        has_run(messages(), {log_event::REACHABLE_READING_STATUS,
                             event_text(log_event::AGENTS_RESOLVED, size_t{3}), KERNEL_REFUSED_TAG,
                             event_text(log_event::DROPPED_REFUSED, "TAG 2147483000 mira"),
                             replayed_event("UNTAG 2147480007"), replayed_event("MODE gaming")}))
        << log();
    EXPECT_EQ(kernel->get(UNTAG_FILE), "2147480007");
    EXPECT_EQ(kernel->get(MODE_FILE), "gaming");
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(count_messages(log(), NONE_QUEUED_AT_SHUTDOWN), 1);
}

TEST_F(ReplaySafety, TagOfAProcessGoneSinceItWasQueuedIsNotReplayed) {
    child_process gone, living;
    ASSERT_EQ(gone.start(sleeping_child()), 0);
    ASSERT_EQ(living.start(sleeping_child()), 0);
    const std::string gone_tag = "TAG " + std::to_string(gone.pid()) + " mira";
    const std::string living_tag = "TAG " + std::to_string(living.pid()) + " paintr";

    start_daemon();
    kernel->remove_control_files();
    {
        client c(sock_path);
        for (const std::string& request : {gone_tag, living_tag, std::string("UNTAG 2147480007")})
            EXPECT_EQ(c.ask(request + "\n"), QUEUED);
    }
    ASSERT_TRUE(gone.stop(SIGKILL, 10s));
    kernel->empty_control_files();
    ASSERT_TRUE(daemon.wait_for_message(replayed_event("UNTAG 2147480007"), TICK_WAIT)) << log();
    EXPECT_TRUE(
        has_run(messages(), {event_text(log_event::DROPPED_STALE, gone_tag.c_str()),
                             replayed_event(living_tag), replayed_event("UNTAG 2147480007")}))
        << log();
    EXPECT_EQ(kernel->get(TAG_FILE), std::to_string(living.pid()) + " 3");
    EXPECT_EQ(daemon.stop(), 0);
}
} // namespace
