// The daemon restarted while actions wait for the simulated kernel module, its queue kept in a
// state directory: what was answered "OK queued" before the restart is replayed after it, once
// and in order, to the processes it named; an action whose process ended meanwhile is dropped;
// a state file of another boot is set aside and nothing in it reaches the module.

#include "simkernel_harness.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
using strings = std::vector<std::string>;

class SimkernelRestart : public SimkernelTest {
  protected:
    void SetUp() override {
        SimkernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        state_dir = dir + "/state";
        ASSERT_EQ(mkdir(state_dir.c_str(), 0700), 0);
    }

    // The daemon started anew with the state directory, its log to a file of its own.
    void start_run(int run) {
        daemon_log_path = dir + "/daemon." + std::to_string(run) + ".log";
        start_daemon({"--state-dir=" + state_dir});
    }

    // The PENDING listing: each action's age and text.
    std::vector<std::pair<long, std::string>> pending() const {
        client c(sock_path);
        c.send(std::string(PENDING_REQUEST) + "\n");
        c.shut_write();
        std::istringstream reply(c.read_to_end().value_or(""));
        std::vector<std::pair<long, std::string>> actions;
        std::string line;
        std::getline(reply, line);
        EXPECT_EQ(line, "OK");
        while (std::getline(reply, line) && line != "END") {
            size_t blank = line.find(' ');
            actions.emplace_back(std::stol(line.substr(0, blank)), line.substr(blank + 1));
        }
        EXPECT_EQ(line, "END");
        return actions;
    }
    static strings texts(const std::vector<std::pair<long, std::string>>& listed) {
        strings out;
        for (const auto& [age, text] : listed)
            out.push_back(text);
        return out;
    }

    std::string state_dir;
};

TEST_F(SimkernelRestart, QueuedActionsAreReplayedOnceInOrderAfterARestart) {
    child_process first, second, gone;
    for (child_process* p : {&first, &second, &gone})
        ASSERT_EQ(p->start(sleeping_child()), 0);
    const std::string first_pid = std::to_string(first.pid()),
                      second_pid = std::to_string(second.pid()),
                      gone_pid = std::to_string(gone.pid());

    start_run(1);
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    const strings queued = {"TAG " + first_pid + " mira", "MODE gaming",
                            "TAG " + gone_pid + " mira", "UNTAG " + second_pid, "UNTAG 2147480700"};
    for (const std::string& request : queued)
        EXPECT_EQ(ask(request), "OK queued (split-brain)") << request;
    const auto before = pending();
    ASSERT_EQ(texts(before), queued);

    ASSERT_EQ(daemon.stop(), 0);
    EXPECT_EQ(
        count_messages(daemon_log(), event_text(log_event::SHUTTING_DOWN_KEPT, queued.size())), 1)
        << daemon_log();
    ASSERT_TRUE(gone.stop(SIGKILL, 10s)); // its process ends while no daemon runs

    start_run(2);
    const std::string gone_tag = "TAG " + gone_pid + " mira";
    const strings restart_lines = {stale_event(gone_tag),
                                   event_text(log_event::QUEUE_RESTORED, size_t{4}, size_t{5})};
    strings logged = log_messages(daemon_log());
    EXPECT_NE(std::search(logged.begin(), logged.end(), restart_lines.begin(), restart_lines.end()),
              logged.end())
        << daemon_log();
    // Still waiting, in their order, with the ages they had: the queue times are kept.
    const auto after = pending();
    strings expected = queued;
    expected.erase(expected.begin() + 2);
    ASSERT_EQ(texts(after), expected);
    for (size_t i = 0, j = 0; i < after.size(); ++i, ++j) {
        if (j == 2) ++j;
        EXPECT_GE(after[i].first, before[j].first) << after[i].second;
    }

    ASSERT_EQ(control("LOAD"), "OK loaded");
    ASSERT_TRUE(daemon.wait_for_message(replayed_event("UNTAG 2147480700"), 15s)) << daemon_log();
    const std::string first_payload = first_pid + " 2";
    EXPECT_EQ(journal(), (strings{"tag \"" + first_payload + "\" -> ok " +
                                      std::to_string(first_payload.size()),
                                  R"(mode "gaming" -> ok 6)",
                                  "untag \"" + second_pid + "\" -> ok " +
                                      std::to_string(second_pid.size()) + " (not tagged)",
                                  R"(untag "2147480700" -> ok 10 (not tagged))"}));
    for (const std::string& action : expected)
        EXPECT_EQ(count_messages(daemon_log(), replayed_event(action)), 1) << action;
    // Replayed, the queue is empty and so is the directory: a third start restores nothing.
    EXPECT_FALSE(fs::exists(state_dir + "/queue"));
    ASSERT_EQ(daemon.stop(), 0);
    EXPECT_EQ(count_messages(daemon_log(), shutting_down_event(0)), 1) << daemon_log();
    start_run(3);
    EXPECT_EQ(count_events(daemon_log(), log_event::QUEUE_RESTORED), 0) << daemon_log();
    wait_for_tick();
    EXPECT_EQ(journal().size(), 4u);
}

// A state file written in another boot names pids and start times of processes that are gone:
// it is set aside, and not one of its actions is written, though the module is there.
TEST_F(SimkernelRestart, StateFileOfAnotherBootIsSetAsideAndNothingReachesTheModule) {
    child_process living;
    ASSERT_EQ(living.start(sleeping_child()), 0);
    const std::string path = state_dir + "/queue";
    {
        std::ofstream file(path);
        file << "quelvark-queue 1\nboot 00000000-0000-4000-8000-000000000000\n"
             << "untag " << living.pid() << " 1700000000 none any -\n"
             << "mode 0 1700000000 none any 67616d696e67\nend 2\n";
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    start_run(1);
    EXPECT_EQ(count_messages(daemon_log(), event_text(log_event::QUEUE_STATE_SET_ASIDE,
                                                      "written in another boot")),
              1)
        << daemon_log();
    EXPECT_TRUE(fs::exists(state_dir + "/queue.rejected"));
    EXPECT_TRUE(texts(pending()).empty());
    wait_for_tick();
    EXPECT_EQ(journal(), strings{});
}
} // namespace
