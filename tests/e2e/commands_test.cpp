#include "daemon_harness.h"

#include "status_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {
using steady = std::chrono::steady_clock;
using lines = std::vector<std::string>;

const std::string BAD_TAG = "ERR bad args (want: TAG <pid> <agent>)\n";
const std::string BAD_UNTAG = "ERR bad args (want: UNTAG <pid>)\n";
const std::string BAD_MODE = "ERR bad args (want: MODE <name>)\n";

// The daemon's log lines of the pending queue, for an action text ("TAG 812 mira").
std::string resolved(size_t agents) {
    return event_text(log_event::AGENTS_RESOLVED, agents);
}

class Commands : public DaemonTest {
  protected:
    // The messages logged since the last call.
    lines new_messages() {
        lines all = messages();
        lines fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }
    // Sends a request whose reply has as many lines as `expected` and checks it, then checks
    // with PING that nothing more was sent.
    void expect_reply(client& c, const std::string& request, const std::string& expected) const {
        c.send(request);
        int n = static_cast<int>(std::count(expected.begin(), expected.end(), '\n'));
        EXPECT_EQ(c.read_lines(n), expected) << "request: " << request;
        EXPECT_EQ(c.ask("PING\n"), "PONG\n") << "after request: " << request;
    }

    size_t seen = 0;
};

// TAG reaches the kernel, then is queued when `tag` is gone, then is replayed on an idle tick
// with the id the renumbered agent has by then.
TEST_F(Commands, TagIsWrittenQueuedAndReplayedWithTheAgentsNewId) {
    start_daemon();
    new_messages();
    {
        client c(sock_path);
        EXPECT_EQ(c.ask("TAG 2147480812 mira\n"), "OK\n");
        EXPECT_EQ(kernel->get(TAG_FILE), "2147480812 2");
        // Logged before the reply left.
        EXPECT_EQ(new_messages(), (lines{event_text(log_event::TAGGED, 2147480812, 2, "mira"),
                                         asked_by_this_process()}));

        kernel->remove(TAG_FILE);
        EXPECT_EQ(c.ask("TAG 2147480812 mira\n"), QUEUED);
        EXPECT_EQ(new_messages(),
                  (lines{event_text(log_event::UNREACHABLE_WRITING, "tag", strerror(ENOENT)),
                         queued_event(1, "TAG 2147480812 mira")}));

        kernel->put(TAG_FILE, "");
        kernel->put(STATUS_FILE,
                    "1 brood-00 role=sched\n3 paintr role=render\n5 mira role=worker\n");
    }
    ASSERT_TRUE(daemon.wait_for_message(replayed_event("TAG 2147480812 mira"), TICK_WAIT)) << log();
    // The write failed but `status` stayed readable: the tick's read is what ends split-brain.
    EXPECT_EQ(new_messages(), (lines{log_event::REACHABLE_READING_STATUS, resolved(3),
                                     replayed_event("TAG 2147480812 mira")}));
    EXPECT_EQ(kernel->get(TAG_FILE), "2147480812 5");
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(count_messages(log(), shutting_down_event(0)), 1);
}

// Arguments that are accepted, with what reaches each control file and what is logged.
TEST_F(Commands, AcceptedArgumentsReachTheKernelAsFormatted) {
    struct accepted {
        std::string request;
        std::string file;
        std::string payload;
        std::string logged;
    };
    const std::vector<accepted> cases = {
        {"TAG 812mira\n", "tag", "812 2", event_text(log_event::TAGGED, 812, 2, "mira")},
        {"TAG +0812 MIRA\n", "tag", "812 2", event_text(log_event::TAGGED, 812, 2, "MIRA")},
        {"TAG \t812 3 extra words\r\n", "tag", "812 3", event_text(log_event::TAGGED, 812, 3, "3")},
        {"TAG 2147483647 paintr\n", "tag", "2147483647 3",
         event_text(log_event::TAGGED, 2147483647, 3, "paintr")},
        {"UNTAG 12abc\n", "untag", "12", event_text(log_event::UNTAGGED, 12)},
        {"UNTAG 2147483647\n", "untag", "2147483647", event_text(log_event::UNTAGGED, 2147483647)},
        {"MODE  gaming more\n", "mode", "gaming", event_text(log_event::MODE_SET, "gaming")},
        {"MODE phone\n", "mode", "phone", event_text(log_event::MODE_SET, "phone")},
    };
    start_daemon();
    client c(sock_path);
    new_messages();
    for (const accepted& a : cases) {
        SCOPED_TRACE(a.request);
        kernel->empty_control_files();
        EXPECT_EQ(c.ask(a.request), "OK\n");
        for (const char* name : WRITTEN_FILE_NAMES)
            EXPECT_EQ(kernel->get(name), name == a.file ? a.payload : "") << name;
        EXPECT_EQ(new_messages(), (lines{a.logged, asked_by_this_process()}));
    }
}

// Refused requests with the kernel's written files gone: a write attempt would log the entry
// into split-brain and a queued action would be logged and counted. Neither may happen.
TEST_F(Commands, RefusedArgumentsWriteQueueAndLogNothing) {
    const std::string overlong_agent(WORD_MAX + 9, 'x'), overlong_word(WORD_MAX + 9, 'G');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TAG 812\n", BAD_TAG},
        {"TAG \n", BAD_TAG},
        {"TAG    \n", BAD_TAG},
        {"TAG mira 812\n", BAD_TAG},
        {"TAG 0 mira\n", BAD_TAG},
        {"TAG -5 mira\n", BAD_TAG},
        {"TAG 99999999999 mira\n", BAD_TAG},
        {"TAG 4294967308 mira\n", BAD_TAG},
        {"TAG 812 nobody\n", "ERR unknown agent 'nobody'\n"},
        {"TAG 812 " + overlong_agent + "\n",
         "ERR unknown agent '" + overlong_agent.substr(0, WORD_MAX) + "'\n"},
        {"TAG 812 4\n", "ERR unknown agent '4'\n"},
        {"UNTAG 0\n", BAD_UNTAG},
        {"UNTAG -7\n", BAD_UNTAG},
        {"UNTAG abc\n", BAD_UNTAG},
        {"UNTAG 2147483648\n", BAD_UNTAG},
        {"UNTAG -2147483649\n", BAD_UNTAG},
        {"UNTAG 4294967297\n", BAD_UNTAG},
        {"MODE    \n", BAD_MODE},
        {"MODE Gaming\n", "ERR unknown mode 'Gaming' (want phone|gaming)\n"},
        {"MODE phonex\n", "ERR unknown mode 'phonex' (want phone|gaming)\n"},
        {"MODE " + overlong_word + "\n",
         "ERR unknown mode '" + overlong_word.substr(0, WORD_MAX) + "' (want phone|gaming)\n"},
    };
    start_daemon();
    kernel->remove_control_files();
    client c(sock_path);
    new_messages();
    for (const auto& [request, reply] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(c.ask(request), reply);
        EXPECT_EQ(new_messages(), lines{});
    }
    for (const char* name : WRITTEN_FILE_NAMES)
        EXPECT_FALSE(fs::exists(kernel->file(name))) << name;

    // The same setup does queue a valid request, and the count shows only that one.
    EXPECT_EQ(c.ask("UNTAG 5\n"), QUEUED);
    kernel->remove(STATUS_FILE);
    EXPECT_EQ(c.ask("STATUS\n"), "ERR kernel unreachable (split-brain, 1 queued)\n");
}

// A queued action holds the pid as a number and the agent argument as typed, cut to WORD_MAX
// bytes.
TEST_F(Commands, QueuedActionsCarryTheArgumentsAsRead) {
    const std::string longest_name = [] {
        std::string name;
        for (size_t i = 0; i < WORD_MAX; ++i)
            name += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
        return name;
    }();
    kernel->put(STATUS_FILE, std::string(THREE_AGENTS) + "4 " + longest_name + " role=long\n");
    start_daemon();
    kernel->remove_control_files();
    client c(sock_path);
    for (const std::string& request :
         lines{"TAG +0812 MIRA\n", "TAG 7\t" + longest_name + "56789 more\n", "UNTAG +0005x\n",
               "MODE \tgaming phone\n"})
        EXPECT_EQ(c.ask(request), QUEUED) << request;
    EXPECT_TRUE(has_run(messages(),
                        {queued_event(1, "TAG 812 MIRA"), queued_event(2, "TAG 7 " + longest_name),
                         queued_event(3, "UNTAG 5"), queued_event(4, "MODE gaming")}))
        << log();
}

TEST_F(Commands, StatusCarriesTheTextOfOneRead) {
    const std::string long_text = [] {
        std::string text;
        const size_t beyond_one_read = STATUS_TEXT_MAX + 1000;
        for (int i = 0; text.size() < beyond_one_read; ++i)
            text += "line " + std::to_string(i) + " of a long status text\n";
        return text.substr(0, beyond_one_read);
    }();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {THREE_AGENTS, "OK\n" + std::string(THREE_AGENTS) + "\nEND\n"},
        {"mode phone", "OK\nmode phone\nEND\n"},
        {"", "OK\n\nEND\n"},
        {std::string("mode\0hidden\n", 12), "OK\nmode\nEND\n"},
        {long_text, "OK\n" + long_text.substr(0, STATUS_TEXT_MAX) + "\nEND\n"},
    };
    start_daemon();
    client c(sock_path);
    for (const auto& [text, reply] : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        kernel->put(STATUS_FILE, text);
        expect_reply(c, "STATUS\n", reply);
    }
}

// A missing `status` read by STATUS is reported, but it neither enters split-brain nor
// refreshes anything: a following write logs no return of the kernel.
TEST_F(Commands, StatusOfAMissingFileLeavesReachabilityAlone) {
    start_daemon();
    client c(sock_path);
    kernel->remove(STATUS_FILE);
    new_messages();
    EXPECT_EQ(c.ask("STATUS\n"), "ERR kernel unreachable (split-brain, 0 queued)\n");
    EXPECT_EQ(c.ask("TAG 812 mira\n"), "OK\n");
    EXPECT_EQ(new_messages(),
              (lines{event_text(log_event::TAGGED, 812, 2, "mira"), asked_by_this_process()}));
}

// A control file that opens but refuses the write: split-brain is entered once, the actions
// are queued, and a later write that succeeds ends split-brain without replaying them.
TEST_F(Commands, WriteRefusedByTheKernelIsQueued) {
    start_daemon();
    kernel->refuse_writes(MODE_FILE);
    client c(sock_path);
    new_messages();
    EXPECT_EQ(c.ask("MODE gaming\n"), QUEUED);
    EXPECT_EQ(new_messages(), (lines{event_text(log_event::WRITE_FAILED, "mode", strerror(ENOSPC)),
                                     queued_event(1, "MODE gaming")}));
    EXPECT_EQ(c.ask("MODE phone\n"), QUEUED);
    EXPECT_EQ(new_messages(), lines{queued_event(2, "MODE phone")});

    EXPECT_EQ(c.ask("UNTAG 7\n"), "OK\n");
    EXPECT_EQ(new_messages(), (lines{log_event::REACHABLE_WRITING,
                                     event_text(log_event::UNTAGGED, 7), asked_by_this_process()}));
    EXPECT_EQ(kernel->get(UNTAG_FILE), "7");
    kernel->remove(STATUS_FILE);
    EXPECT_EQ(c.ask("STATUS\n"), "ERR kernel unreachable (split-brain, 2 queued)\n");
}

// A written MODE drops every pending MODE; a written TAG or UNTAG drops every pending TAG and
// UNTAG for its pid. Unrelated actions stay in order and are the only ones replayed.
TEST_F(Commands, WrittenCommandsDropTheActionsTheySupersede) {
    start_daemon();
    {
        client c(sock_path);
        kernel->remove_control_files();
        const lines requests = {"MODE gaming",      "TAG 812 mira", "UNTAG 2147480099",
                                "MODE phone",       "UNTAG 812",    "TAG 2147480120 paintr",
                                "UNTAG 2147480081", "TAG 77 mira",  "UNTAG 77"};
        for (const std::string& request : requests) {
            SCOPED_TRACE(request);
            EXPECT_EQ(c.ask(request + "\n"), QUEUED);
        }
        EXPECT_EQ(count_messages(log(), queued_event(7, "UNTAG 2147480081")), 1) << log();
        new_messages();

        kernel->empty_control_files();
        EXPECT_EQ(c.ask("MODE gaming\n"), "OK\n");
        // Dropped after the command's own line and before its reply.
        EXPECT_EQ(new_messages(),
                  (lines{log_event::REACHABLE_WRITING, event_text(log_event::MODE_SET, "gaming"),
                         asked_by_this_process(), superseded_event("MODE gaming"),
                         superseded_event("MODE phone")}));

        EXPECT_EQ(c.ask("TAG 812 paintr\n"), "OK\n");
        EXPECT_EQ(new_messages(),
                  (lines{event_text(log_event::TAGGED, 812, 3, "paintr"), asked_by_this_process(),
                         superseded_event("TAG 812 mira"), superseded_event("UNTAG 812")}));
        EXPECT_EQ(c.ask("UNTAG 77\n"), "OK\n");
        EXPECT_EQ(new_messages(),
                  (lines{event_text(log_event::UNTAGGED, 77), asked_by_this_process(),
                         superseded_event("TAG 77 mira"), superseded_event("UNTAG 77")}));
        // Nothing left for pid 812, nor for the mode.
        EXPECT_EQ(c.ask("UNTAG 812\n"), "OK\n");
        EXPECT_EQ(c.ask("MODE phone\n"), "OK\n");
        EXPECT_EQ(new_messages(),
                  (lines{event_text(log_event::UNTAGGED, 812), asked_by_this_process(),
                         event_text(log_event::MODE_SET, "phone"), asked_by_this_process()}));

        kernel->remove(STATUS_FILE);
        EXPECT_EQ(c.ask("STATUS\n"), "ERR kernel unreachable (split-brain, 3 queued)\n");
        kernel->put(STATUS_FILE, THREE_AGENTS);
        kernel->empty_control_files();
    }
    ASSERT_TRUE(daemon.wait_for_message(replayed_event("UNTAG 2147480081"), TICK_WAIT)) << log();
    EXPECT_EQ(new_messages(),
              (lines{resolved(3), replayed_event("UNTAG 2147480099"),
                     replayed_event("TAG 2147480120 paintr"), replayed_event("UNTAG 2147480081")}));
    EXPECT_EQ(kernel->get(TAG_FILE), "2147480120 3");
    EXPECT_EQ(kernel->get(UNTAG_FILE), "2147480081");
    EXPECT_EQ(kernel->get(MODE_FILE), "");
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(count_messages(log(), shutting_down_event(0)), 1);
}

// An agent listed with id 0 is written as 0 both directly and by the replay; an agent listed
// with a negative id stops the replay at its action.
TEST_F(Commands, AgentIdZeroIsWrittenAndANegativeIdBlocksTheReplay) {
    kernel->put(STATUS_FILE, "0 idle role=none\n2 mira role=worker\n-4 ghost role=none\n");
    start_daemon();
    {
        client c(sock_path);
        new_messages();
        EXPECT_EQ(c.ask("TAG 812 idle\n"), "OK\n");
        EXPECT_EQ(kernel->get(TAG_FILE), "812 0");
        EXPECT_EQ(new_messages(),
                  (lines{event_text(log_event::TAGGED, 812, 0, "idle"), asked_by_this_process()}));
        EXPECT_EQ(c.ask("TAG 812 ghost\n"), "ERR unknown agent 'ghost'\n");

        kernel->remove(TAG_FILE);
        kernel->remove(UNTAG_FILE);
        for (const char* request : {"TAG 2147480813 idle\n", "UNTAG 2147480005\n",
                                    "TAG 2147480814 mira\n", "UNTAG 2147480006\n"})
            EXPECT_EQ(c.ask(request), QUEUED) << request;
        kernel->put(TAG_FILE, "");
        kernel->put(UNTAG_FILE, "");
        // By the tick "mira" has a negative id.
        kernel->put(STATUS_FILE, "0 idle role=none\n-4 mira role=worker\n");
        new_messages();
    }
    ASSERT_TRUE(daemon.wait_for_message(replayed_event("UNTAG 2147480005"), TICK_WAIT)) << log();
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(new_messages(), (lines{log_event::REACHABLE_READING_STATUS, resolved(2),
                                     replayed_event("TAG 2147480813 idle"),
                                     replayed_event("UNTAG 2147480005"), shutting_down_event(2)}));
    EXPECT_EQ(kernel->get(TAG_FILE), "2147480813 0");
    EXPECT_EQ(kernel->get(UNTAG_FILE), "2147480005");
}

// With the kernel absent from the start the agent table is empty: every TAG names no agent,
// while UNTAG and MODE are queued; the pending actions are counted at shutdown.
TEST_F(Commands, KernelAbsentSinceStart) {
    fs::remove_all(kernel_dir);
    start_daemon();
    EXPECT_TRUE(has_run(messages(), {log_event::STATUS_UNREADABLE})) << log();
    client c(sock_path);
    new_messages();
    EXPECT_EQ(c.ask("TAG 812 1\n"), "ERR unknown agent '1'\n");
    EXPECT_EQ(c.ask("TAG 812 mira\n"), "ERR unknown agent 'mira'\n");
    EXPECT_EQ(c.ask("UNTAG 5\n"), QUEUED);
    EXPECT_EQ(c.ask("MODE phone\n"), QUEUED);
    EXPECT_EQ(c.ask("UNTAG 6\n"), QUEUED);
    EXPECT_EQ(c.ask("STATUS\n"), "ERR kernel unreachable (split-brain, 3 queued)\n");
    // Already in split-brain: the failing writes log no transition.
    EXPECT_EQ(new_messages(), (lines{queued_event(1, "UNTAG 5"), queued_event(2, "MODE phone"),
                                     queued_event(3, "UNTAG 6")}));
    c.send("QUIT\n");
    EXPECT_TRUE(c.closed_by_daemon());
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(new_messages(), lines{shutting_down_event(3)});
}

TEST_F(Commands, FullPendingQueueStillAnswersQueued) {
    start_daemon();
    kernel->remove(UNTAG_FILE);
    client c(sock_path);
    for (int pid = 1; pid <= 65; ++pid)
        EXPECT_EQ(c.ask("UNTAG " + std::to_string(pid) + "\n"), QUEUED) << pid;
    EXPECT_EQ(count_events(log(), log_event::QUEUE_FULL), 1);
    EXPECT_TRUE(has_run(messages(), {log_event::QUEUE_FULL, queued_event(64, "UNTAG 65")}))
        << log();
    kernel->remove(STATUS_FILE);
    EXPECT_EQ(c.ask("STATUS\n"), "ERR kernel unreachable (split-brain, 64 queued)\n");
}

// The replay comes on the next tick while clients keep asking: every second on a connection
// each, every second on one held open, or without pause from four clients at once. No client
// holds back the replay of a pending MODE.
TEST_F(Commands, ReplayComesOnTimeWhileClientsKeepAsking) {
    enum class pace { connection_each_second, held_connection_each_second, four_without_pause };
    for (pace p : {pace::connection_each_second, pace::held_connection_each_second,
                   pace::four_without_pause}) {
        SCOPED_TRACE(static_cast<int>(p));
        start_daemon();
        {
            client c(sock_path);
            kernel->remove(MODE_FILE);
            EXPECT_EQ(c.ask("MODE gaming\n"), QUEUED);
        }
        kernel->put(MODE_FILE, "");
        auto restored = steady::now();
        auto replayed = [&] { return count_lines(log(), replayed_event("MODE gaming")) > 0; };
        auto in_time = [&] { return steady::now() - restored < TICK_WAIT; };
        if (p == pace::four_without_pause) {
            std::atomic<bool> stop{false};
            std::vector<std::thread> askers;
            for (int i = 0; i < 4; ++i)
                askers.emplace_back([&] {
                    client c(sock_path);
                    while (!stop)
                        EXPECT_EQ(c.ask("PING\n"), "PONG\n");
                });
            while (!replayed() && in_time())
                std::this_thread::sleep_for(100ms);
            stop = true;
            for (std::thread& t : askers)
                t.join();
        } else {
            std::optional<client> held;
            if (p == pace::held_connection_each_second) held.emplace(sock_path);
            while (!replayed() && in_time()) {
                std::this_thread::sleep_for(1s);
                if (held) {
                    EXPECT_EQ(held->ask("PING\n"), "PONG\n");
                } else {
                    client c(sock_path);
                    EXPECT_EQ(c.ask("PING\n"), "PONG\n");
                }
            }
        }
        printf("replayed %.1f s after the kernel came back\n",
               std::chrono::duration<double>(steady::now() - restored).count());
        EXPECT_TRUE(replayed()) << log();
        EXPECT_EQ(kernel->get(MODE_FILE), "gaming");
        EXPECT_EQ(daemon.stop(), 0);
    }
}
} // namespace
