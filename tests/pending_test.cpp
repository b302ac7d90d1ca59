// The pending queue over a kernel directory of plain files: queueing, replay in order,
// superseded, refused and stale actions, and the identity of a queued TAG's process.

#include "pending.h"

#include "agent_fixtures.h"
#include "child_process.h"
#include "commands.h"
#include "kernel_dir.h"
#include "log_capture.h"
#include "log_lines.h"
#include "process.h"
#include "wait_until.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
// The action a request text asks for: "TAG <pid> <agent>", "UNTAG <pid>" or "MODE <mode>".
kernel_action action_of(std::string_view text) {
    if (text.starts_with(TAG_PREFIX)) {
        tag_args args = parse_tag_args(text.substr(TAG_PREFIX.size())).value();
        return {.kind = action_kind::tag, .pid = args.pid, .word = args.agent};
    }
    if (text.starts_with(UNTAG_PREFIX))
        return {.kind = action_kind::untag,
                .pid = parse_untag_args(text.substr(UNTAG_PREFIX.size())).value()};
    return {.kind = action_kind::mode,
            .word = parse_mode_args(text.substr(MODE_PREFIX.size())).value()};
}

using lines = std::vector<std::string>;

std::string untag_of_unused(int n) {
    return "UNTAG " + std::to_string(unused_pid(n));
}

// The queue's events for an action text.

class PendingQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        use_proc_base(kernel, dir.path().c_str());
        refresh_agents(kernel, daemon_log);
        ASSERT_EQ(kernel.table.n_agents, 3u);
        clear_log();
    }

    void write_kernel(const std::string& name, std::string_view content) const {
        dir.put(name, content);
    }
    std::string read_kernel(const std::string& name) const { return dir.get(name); }
    void empty_kernel_files() const { dir.empty_control_files(); }
    void clear_log() const { err.clear(); }
    lines log() const { return log_messages(err.text()); }
    // Refreshes the agent table from `status` and forgets the refresh's log lines.
    void refresh_with(std::string_view status) {
        write_kernel("status", status);
        refresh_agents(kernel, daemon_log);
        clear_log();
    }

    void queue(std::string_view text) { queue_action(pending, daemon_log, action_of(text)); }
    void replay() { drain_queue(pending, kernel, daemon_log); }
    size_t q_count() const { return pending.q_count; }
    lines pending_actions() const {
        lines actions;
        for (size_t i = 0; i < pending.q_count; ++i)
            actions.emplace_back(describe_action(pending_at(pending, i).action).text);
        return actions;
    }

    KernelDir dir{THREE_AGENTS};
    kernel_bridge kernel;
    pending_queue pending;
    ::daemon_log daemon_log;
    log_capture err{daemon_log};
};

TEST_F(PendingQueue, FullQueueDropsItsOldestAndReplaysTheRestInOrder) {
    for (int i = 1; i <= static_cast<int>(QUEUE_LEN); ++i)
        queue(untag_of_unused(i));
    EXPECT_EQ(log().back(), queued_event(QUEUE_LEN, untag_of_unused(QUEUE_LEN)));
    clear_log();

    queue("MODE gaming");
    EXPECT_EQ(log(), (lines{log_event::QUEUE_FULL, queued_event(QUEUE_LEN, "MODE gaming")}));
    ASSERT_EQ(q_count(), QUEUE_LEN);
    EXPECT_EQ(pending_actions().front(), untag_of_unused(2));
    EXPECT_EQ(pending_actions().back(), "MODE gaming");

    clear_log();
    replay();
    lines expected;
    for (int i = 2; i <= static_cast<int>(QUEUE_LEN); ++i)
        expected.push_back(replayed_event(untag_of_unused(i)));
    expected.push_back(replayed_event("MODE gaming"));
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(q_count(), 0u);
    EXPECT_TRUE(kernel.kernel_ok);
    EXPECT_EQ(read_kernel("untag"), std::to_string(unused_pid(QUEUE_LEN)));
    EXPECT_EQ(read_kernel("mode"), "gaming");
}

// The longest action text: a TAG of the lowest pid with an agent word of the greatest length
// whose every byte is shown escaped, logged and replayed whole.
TEST_F(PendingQueue, LongestActionTextIsKeptWhole) {
    const std::string agent(WORD_MAX, '\xff');
    const std::string shown = "TAG -2147483648 " + escaped(agent);
    ASSERT_EQ(shown.size(), ACTION_TEXT_MAX);
    queue("TAG -2147483648 " + agent);
    EXPECT_EQ(log(), lines{queued_event(1, shown)});
    EXPECT_EQ(pending_actions(), lines{shown});

    refresh_with("5 " + agent + " role=long\n");
    replay();
    EXPECT_EQ(log(), lines{replayed_event(shown)});
    EXPECT_EQ(read_kernel("tag"), "-2147483648 5");
}

TEST_F(PendingQueue, ReplayStopsAtAFailingWriteAndKeepsTheRestInOrder) {
    struct failure {
        const char* how;
        void (*apply)(const std::string& tag_path);
        std::string logged;
    };
    const std::vector<failure> failures = {
        {"tag missing", [](const std::string& path) { fs::remove(path); },
         event_text(log_event::UNREACHABLE_WRITING, "tag", "No such file or directory")},
        {"tag refuses writes",
         [](const std::string& path) {
             fs::remove(path);
             fs::create_symlink("/dev/full", path);
         },
         event_text(log_event::WRITE_FAILED, "tag", "No space left on device")},
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.how);
        empty_kernel_files();
        kernel.kernel_ok = true;
        for (const char* text :
             {"UNTAG 1", "MODE gaming", "TAG 2147483005 mira", "UNTAG 2147480002", "MODE phone"})
            queue(text);
        f.apply(dir.file(TAG_FILE));
        clear_log();

        replay();
        EXPECT_EQ(log(),
                  (lines{replayed_event("UNTAG 1"), replayed_event("MODE gaming"), f.logged}));
        EXPECT_FALSE(kernel.kernel_ok);
        EXPECT_EQ(pending_actions(),
                  (lines{"TAG 2147483005 mira", "UNTAG 2147480002", "MODE phone"}));
        EXPECT_EQ(read_kernel("untag"), "1");
        EXPECT_EQ(read_kernel("mode"), "gaming");

        // In split-brain the replay does not start at all.
        clear_log();
        replay();
        EXPECT_EQ(log(), lines{});
        EXPECT_EQ(q_count(), 3u);

        // The kernel back: the refresh ends split-brain and the rest follows in order.
        empty_kernel_files();
        refresh_agents(kernel, daemon_log);
        replay();
        EXPECT_EQ(log(), (lines{log_event::REACHABLE_READING_STATUS,
                                event_text(log_event::AGENTS_RESOLVED, size_t{3}),
                                replayed_event("TAG 2147483005 mira"),
                                replayed_event("UNTAG 2147480002"), replayed_event("MODE phone")}));
        EXPECT_EQ(q_count(), 0u);
        EXPECT_EQ(read_kernel("tag"), "2147483005 2");
        EXPECT_EQ(read_kernel("untag"), "2147480002");
        EXPECT_EQ(read_kernel("mode"), "phone");
        clear_log();
    }
}

TEST_F(PendingQueue, TagWhoseAgentDoesNotResolveBlocksTheHead) {
    struct blocker {
        std::string status; // the table at replay time
        std::string action;
    };
    const std::vector<blocker> blockers = {
        {TWO_AGENTS, "TAG 2147480005 paintr"},
        // A number beyond the table's size is looked up as a name.
        {TWO_AGENTS, "TAG 2147480005 3"},
        {"1 brood-00 role=sched\n-4 paintr role=render\n", "TAG 2147480005 paintr"},
        {"1 brood-00 role=sched\n99999999999 paintr role=render\n", "TAG 2147480005 paintr"},
    };
    for (const blocker& b : blockers) {
        SCOPED_TRACE(b.action + " against status:\n" + b.status);
        empty_kernel_files();
        queue(b.action);
        queue("UNTAG 2147480006");
        refresh_with(b.status);

        for (int tick = 0; tick < 2; ++tick) {
            replay();
            EXPECT_EQ(log(), lines{});
            EXPECT_EQ(pending_actions(), (lines{b.action, "UNTAG 2147480006"}));
            EXPECT_TRUE(kernel.kernel_ok);
        }
        EXPECT_EQ(read_kernel("tag"), "");
        EXPECT_EQ(read_kernel("untag"), "");

        pending = {};
        refresh_with(THREE_AGENTS);
        clear_log();
    }
}

TEST_F(PendingQueue, VanishedAgentIsReplayedOnceListedAgain) {
    queue("TAG 2147483005 paintr");
    queue("UNTAG 2147480006");
    refresh_with(TWO_AGENTS);
    replay();
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(q_count(), 2u);

    refresh_with("1 brood-00 role=sched\n2 mira role=worker\n9 paintr role=render\n");
    replay();
    EXPECT_EQ(log(),
              (lines{replayed_event("TAG 2147483005 paintr"), replayed_event("UNTAG 2147480006")}));
    EXPECT_EQ(read_kernel("tag"), "2147483005 9");
    EXPECT_EQ(read_kernel("untag"), "2147480006");
    EXPECT_EQ(q_count(), 0u);
}

TEST_F(PendingQueue, TagIsResolvedAgainstTheTableAtReplayTime) {
    struct resolved {
        std::string status;
        std::string action;
        std::string payload;
    };
    const std::vector<resolved> cases = {
        {"4 brood-00 role=sched\n7 mira role=worker\n", "TAG 2147483012 mira", "2147483012 7"},
        {"4 brood-00 role=sched\n7 mira role=worker\n", "TAG 2147483012 MiRa", "2147483012 7"},
        // A number within the table's size is the id itself.
        {"10 a role=x\n20 b role=x\n30 c role=x\n", "TAG 2147483012 2", "2147483012 2"},
        // An agent listed with id 0 is written as 0.
        {"0 idle role=none\n2 mira role=worker\n", "TAG 2147483012 idle", "2147483012 0"},
    };
    for (const resolved& c : cases) {
        SCOPED_TRACE(c.action + " against status:\n" + c.status);
        empty_kernel_files();
        queue(c.action);
        queue("UNTAG 2147480006");
        refresh_with(c.status);
        replay();
        EXPECT_EQ(log(), (lines{replayed_event(c.action), replayed_event("UNTAG 2147480006")}));
        EXPECT_EQ(read_kernel("tag"), c.payload);
        EXPECT_EQ(q_count(), 0u);
        clear_log();
    }
}

TEST_F(PendingQueue, EmptyQueueReplaysNothing) {
    replay();
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(q_count(), 0u);
    EXPECT_EQ(read_kernel("tag"), "");
    EXPECT_EQ(read_kernel("untag"), "");
    EXPECT_EQ(read_kernel("mode"), "");
}

TEST_F(PendingQueue, SupersededModeActionsAreDroppedOldestFirst) {
    for (const char* text :
         {"MODE gaming", "UNTAG 5", "MODE phone", "TAG 5 mira", "MODE gaming", "UNTAG 6"})
        queue(text);
    clear_log();
    drop_superseded_mode(pending, daemon_log);
    EXPECT_EQ(log(), (lines{superseded_event("MODE gaming"), superseded_event("MODE phone"),
                            superseded_event("MODE gaming")}));
    EXPECT_EQ(pending_actions(), (lines{"UNTAG 5", "TAG 5 mira", "UNTAG 6"}));

    // Nothing left to drop: nothing logged, nothing moved.
    clear_log();
    drop_superseded_mode(pending, daemon_log);
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(pending_actions(), (lines{"UNTAG 5", "TAG 5 mira", "UNTAG 6"}));
}

TEST_F(PendingQueue, SupersededActionsForOnePidAreDroppedAndTheRestKeepOrder) {
    for (const char* text : {"TAG 5 mira", "UNTAG 50", "UNTAG 5", "MODE phone", "TAG 15 mira",
                             "TAG 5 paintr", "UNTAG 500", "TAG 55 5", "UNTAG -5"})
        queue(text);
    clear_log();
    drop_superseded_pid(pending, daemon_log, 5);
    EXPECT_EQ(log(), (lines{superseded_event("TAG 5 mira"), superseded_event("UNTAG 5"),
                            superseded_event("TAG 5 paintr")}));
    EXPECT_EQ(pending_actions(), (lines{"UNTAG 50", "MODE phone", "TAG 15 mira", "UNTAG 500",
                                        "TAG 55 5", "UNTAG -5"}));

    clear_log();
    drop_superseded_pid(pending, daemon_log, 812);
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(q_count(), 6u);
}

// Dropping from a queue whose head has wrapped past the end of its storage: the survivors keep
// their order, later actions go behind them, and the replay sees exactly that order.
TEST_F(PendingQueue, DroppingFromAWrappedRingKeepsItConsistent) {
    // Move the head to four slots before the end, so that the pending actions straddle the
    // end of the storage.
    for (int i = 1; i <= static_cast<int>(QUEUE_LEN) - 4; ++i)
        queue(untag_of_unused(i));
    replay();
    ASSERT_EQ(q_count(), 0u);

    lines queued_texts;
    for (int i = 1; i <= 10; ++i) {
        std::string text = untag_of_unused(i % 3 == 0 ? 7 : 100 + i);
        queued_texts.push_back(text);
        queue(text);
    }
    clear_log();
    const std::string superseded = untag_of_unused(7);
    drop_superseded_pid(pending, daemon_log, unused_pid(7));
    EXPECT_EQ(log(), lines(3, superseded_event(superseded)));
    lines survivors;
    for (const std::string& text : queued_texts)
        if (text != superseded) survivors.push_back(text);
    EXPECT_EQ(pending_actions(), survivors);

    // Fill the queue to its bound: the count and the order stay right through the next drop.
    lines expected = survivors;
    for (int i = 0; q_count() < QUEUE_LEN; ++i) {
        std::string text = "MODE " + std::string(MODE_NAMES[i % MODE_NAMES.size()]);
        queue(text);
        expected.push_back(text);
    }
    clear_log();
    queue(untag_of_unused(999));
    EXPECT_EQ(log(), (lines{log_event::QUEUE_FULL, queued_event(QUEUE_LEN, untag_of_unused(999))}));
    expected.erase(expected.begin());
    expected.push_back(untag_of_unused(999));
    EXPECT_EQ(pending_actions(), expected);

    drop_superseded_mode(pending, daemon_log);
    std::erase_if(expected, [](const std::string& t) { return t.starts_with("MODE "); });
    EXPECT_EQ(pending_actions(), expected);
    queue(untag_of_unused(1000));
    expected.push_back(untag_of_unused(1000));
    EXPECT_EQ(log().back(), queued_event(expected.size(), untag_of_unused(1000)));

    clear_log();
    replay();
    lines replays;
    for (const std::string& text : expected)
        replays.push_back(replayed_event(text));
    EXPECT_EQ(log(), replays);
    EXPECT_EQ(q_count(), 0u);
}
} // namespace

namespace {
// A kernel that refuses an action's payload (the write fails with EINVAL, as
// /proc/self/clear_refs answers these payloads) will refuse it again: the action is dropped and
// the replay goes on with the next one.
TEST_F(PendingQueue, RefusedActionIsDroppedAndTheReplayGoesOn) {
    for (const char* text : {"TAG 2147483005 mira", "UNTAG 2147480006", "TAG 2147483006 paintr"})
        queue(text);
    dir.remove(TAG_FILE);
    fs::create_symlink("/proc/self/clear_refs", dir.file(TAG_FILE));
    clear_log();
    replay();
    EXPECT_EQ(log(), (lines{event_text(log_event::KERNEL_REFUSED, "tag", "Invalid argument"),
                            dropped_refused_event("TAG 2147483005 mira"),
                            replayed_event("UNTAG 2147480006"),
                            event_text(log_event::KERNEL_REFUSED, "tag", "Invalid argument"),
                            dropped_refused_event("TAG 2147483006 paintr")}));
    EXPECT_EQ(q_count(), 0u);
    EXPECT_TRUE(kernel.kernel_ok);
    EXPECT_EQ(read_kernel("untag"), "2147480006");
}

std::string request_for(const char* word, const child_process& child, const char* agent = "") {
    std::string text = std::string(word) + " " + std::to_string(child.pid());
    return *agent ? text + " " + agent : text;
}

// A queued TAG or UNTAG reaches only the process it named: each holds a pidfd of its process
// while it waits, and when that process has ended (its pid free for another) the action is
// dropped without a write. A pid that named no process when queued is replayed as before.
TEST_F(PendingQueue, ActionsOfAProcessGoneAreDroppedAsStale) {
    child_process ended_tagged, ended_untagged, living;
    for (child_process* child : {&ended_tagged, &ended_untagged, &living})
        ASSERT_EQ(child->start(sleeping_child()), 0);
    const size_t before = open_descriptors(getpid());
    const std::string ended_tag = request_for("TAG", ended_tagged, "mira");
    const std::string ended_untag = request_for("UNTAG", ended_untagged);
    const std::string living_tag = request_for("TAG", living, "paintr");
    queue(ended_tag);
    queue(ended_untag);
    queue("TAG 2147483005 paintr");
    queue(living_tag);
    for (size_t i : {0, 1, 3})
        EXPECT_GE(pending_at(pending, i).pidfd, 0) << i;
    EXPECT_EQ(pending_at(pending, 2).pidfd, -1);
    EXPECT_EQ(open_descriptors(getpid()), before + 3);
    ASSERT_TRUE(ended_tagged.stop(SIGKILL, std::chrono::seconds(10)));
    ASSERT_TRUE(ended_untagged.stop(SIGKILL, std::chrono::seconds(10)));

    clear_log();
    replay();
    EXPECT_EQ(log(), (lines{stale_event(ended_tag), stale_event(ended_untag),
                            replayed_event("TAG 2147483005 paintr"), replayed_event(living_tag)}));
    // The last write; the files are written in place, not truncated.
    EXPECT_TRUE(read_kernel("tag").starts_with(std::to_string(living.pid()) + " 3"));
    EXPECT_EQ(read_kernel("untag"), "");
    EXPECT_EQ(q_count(), 0u);
    EXPECT_EQ(open_descriptors(getpid()), before) << "a held pidfd was left open";
}

// Where no pidfd can be had, a queued TAG keeps its process's start time instead: a pid now
// held by a process started later is stale too, and so is one whose process has ended.
TEST_F(PendingQueue, StartTimeNamesATagsProcessWithoutAPidfd) {
    child_process replaced, living, ended;
    for (child_process* child : {&replaced, &living, &ended})
        ASSERT_EQ(child->start(sleeping_child()), 0);
    queue(request_for("TAG", replaced, "mira"));
    queue(request_for("TAG", living, "paintr"));
    const std::string ended_tag = request_for("TAG", ended, "brood-00");
    queue(ended_tag);
    // As on a kernel without pidfd_open: the identity is the start time alone.
    for (size_t i = 0; i < 3; ++i) {
        pending_action& queued = pending.queue[(pending.q_head + i) % QUEUE_LEN];
        close(queued.pidfd);
        queued.pidfd = -1;
        process_start start = read_process_start(queued.action.pid);
        ASSERT_EQ(start.what, process_start::found::started);
        queued.start_time = start.start_time;
    }
    // The pid of `replaced` as if another process had been given it since the TAG was queued;
    // `ended` ends and is reaped, its pid then naming no process.
    *pending.queue[pending.q_head].start_time += 1;
    const pid_t ended_pid = ended.pid();
    ASSERT_TRUE(ended.stop(SIGKILL, SETTLE_BOUND).has_value());
    if (read_process_start(ended_pid).what != process_start::found::gone)
        GTEST_SKIP() << "pid " << ended_pid << " was given to another process at once";

    clear_log();
    replay();
    EXPECT_EQ(log(), (lines{stale_event(request_for("TAG", replaced, "mira")),
                            replayed_event(request_for("TAG", living, "paintr")),
                            stale_event(ended_tag)}));
}

// A queued TAG without a pidfd whose process's start time cannot be read at replay (here, for
// want of a descriptor) is not taken for gone: it stays queued, and is replayed once it can be.
TEST_F(PendingQueue, UnreadableStartTimeAtReplayIsNoProcessGone) {
    child_process living;
    ASSERT_EQ(living.start(sleeping_child()), 0);
    const std::string tag = request_for("TAG", living, "mira");
    queue(tag);
    pending_action& queued = pending.queue[pending.q_head];
    close(queued.pidfd); // as on a kernel without pidfd_open: the start time alone
    queued.pidfd = -1;
    process_start start = read_process_start(living.pid());
    ASSERT_EQ(start.what, process_start::found::started);
    queued.start_time = start.start_time;

    clear_log();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    replay();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(q_count(), 1u);
    for (const std::string& line : log())
        EXPECT_NE(line, stale_event(tag));

    refresh_with(THREE_AGENTS);
    replay();
    EXPECT_EQ(log(), lines{replayed_event(tag)});
    EXPECT_EQ(q_count(), 0u);
}

// Every way an action leaves the queue closes the pidfd it held: evicted from a full queue,
// superseded, replayed, or the queue cleared at shutdown.
TEST_F(PendingQueue, HeldPidfdsAreClosedHoweverTheirActionsLeave) {
    child_process child;
    ASSERT_EQ(child.start(sleeping_child()), 0);
    const size_t with_child = open_descriptors(getpid());
    for (size_t i = 0; i < QUEUE_LEN; ++i)
        queue(request_for("UNTAG", child));
    EXPECT_EQ(open_descriptors(getpid()), with_child + QUEUE_LEN);
    queue(request_for("TAG", child, "mira")); // evicts the oldest
    EXPECT_EQ(open_descriptors(getpid()), with_child + QUEUE_LEN);
    queue("MODE gaming");
    EXPECT_EQ(open_descriptors(getpid()), with_child + QUEUE_LEN - 1);
    drop_superseded_pid(pending, daemon_log, child.pid());
    EXPECT_EQ(open_descriptors(getpid()), with_child);
    queue(request_for("TAG", child, "mira"));
    replay();
    EXPECT_EQ(q_count(), 0u);
    EXPECT_EQ(open_descriptors(getpid()), with_child);
    queue(request_for("TAG", child, "mira"));
    queue(request_for("UNTAG", child));
    clear_pending(pending);
    EXPECT_EQ(q_count(), 0u);
    EXPECT_EQ(open_descriptors(getpid()), with_child);
}

// Under the owner policy a full queue keeps the administrators' actions from the others: a
// user's action drops the oldest action of a user, never an administrator's, and is refused
// when all are administrators'. Administrators and the open policy drop the oldest.
TEST_F(PendingQueue, UsersNeverDropAnAdministratorsActions) {
    child_process child;
    ASSERT_EQ(child.start(sleeping_child()), 0);
    const size_t before = open_descriptors(getpid());
    auto queue_as = [&](std::string_view text, queued_by who, int pidfd = -1) {
        return queue_action(pending, daemon_log, action_of(text), pidfd, who);
    };
    ASSERT_TRUE(queue_as("MODE gaming", queued_by::administrator));
    for (size_t i = 1; i < QUEUE_LEN; ++i)
        ASSERT_TRUE(queue_as("UNTAG " + std::to_string(1000 + i), queued_by::user));
    clear_log();
    EXPECT_TRUE(queue_as("UNTAG 5000", queued_by::user));
    EXPECT_EQ(log(), (lines{log_event::QUEUE_FULL, queued_event(QUEUE_LEN, "UNTAG 5000")}));
    lines expected{"MODE gaming"};
    for (size_t i = 2; i < QUEUE_LEN; ++i)
        expected.push_back("UNTAG " + std::to_string(1000 + i));
    expected.push_back("UNTAG 5000");
    EXPECT_EQ(pending_actions(), expected);

    // All administrators': a user's action is refused, and the pidfd it came with closed.
    clear_pending(pending);
    for (size_t i = 0; i < QUEUE_LEN; ++i)
        ASSERT_TRUE(queue_as("UNTAG " + std::to_string(2000 + i), queued_by::administrator));
    clear_log();
    int pidfd = open_pidfd(child.pid());
    ASSERT_GE(pidfd, 0);
    EXPECT_FALSE(queue_as(request_for("UNTAG", child), queued_by::user, pidfd));
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(q_count(), QUEUE_LEN);
    EXPECT_EQ(pending_actions().front(), "UNTAG 2000");
    // An administrator's drops the oldest, as anyone's does under the open policy.
    EXPECT_TRUE(queue_as("MODE phone", queued_by::administrator));
    EXPECT_TRUE(queue_as("MODE gaming", queued_by::anyone));
    EXPECT_EQ(pending_actions().front(), "UNTAG 2002");
    clear_pending(pending);
    EXPECT_EQ(open_descriptors(getpid()), before) << "the refused action's pidfd was left open";
}

} // namespace
