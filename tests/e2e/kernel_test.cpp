// The daemon's reading of the kernel's status file: at start-up, on idle ticks, and while the
// kernel is out of reach.

#include "daemon_harness.h"
#include "status_text.h"

#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
using steady = std::chrono::steady_clock;

std::string agent_lines(int count) {
    std::string text;
    for (int id = 1; id <= count; ++id)
        text += std::to_string(id) + " agent" + std::to_string(id) + " role=r\n";
    return text;
}
} // namespace

// The start-up read of `status` counts the agent lines and warns when there are none.
TEST_F(DaemonTest, StartupCountsTheAgentsOfStatus) {
    struct status_case {
        const char* name;
        std::string status;
        size_t agents;
        std::string proc_suffix = "";
    };
    const std::vector<status_case> cases = {
        {"three agents", THREE_AGENTS, 3},
        {"kernel directory ending in a slash", THREE_AGENTS, 3, "/"},
        {"empty status", "", 0},
        {"no agent line", "mode: phone\ntags:\n", 0},
        {"id beyond 32 bits still an agent", "1 a role=x\n99999999999 big role=x\n", 2},
        {"more agent lines than the table holds: the first ones",
         agent_lines(static_cast<int>(MAX_AGENTS) + 4), MAX_AGENTS},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel->put(STATUS_FILE, c.status);
        const std::string proc = kernel_dir + c.proc_suffix;
        daemon_process d;
        d.start({"--proc=" + proc, "--sock=" + sock_path},
                dir + "/start" + std::to_string(index++) + ".log");
        ASSERT_TRUE(d.wait_for_event(log_event::LISTENING)) << d.log();
        std::vector<std::string> expected{starting_line(proc, sock_path),
                                          event_text(log_event::AGENTS_RESOLVED, c.agents)};
        if (c.agents == 0) expected.push_back(log_event::NO_AGENTS);
        expected.push_back(event_text(log_event::LISTENING, sock_path.c_str()));
        EXPECT_EQ(log_messages(d.log()), expected);
        EXPECT_EQ(d.stop(), 0);
    }
}

// Without a kernel directory the daemon starts in split-brain and serves anyway; idle ticks
// that still cannot read `status` log nothing, and the first one that can ends split-brain.
TEST_F(DaemonTest, MissingKernelAtStartThenStatusAppears) {
    fs::remove_all(kernel_dir);
    start_daemon();
    const std::vector<std::string> start_up{starting_line(kernel_dir, sock_path),
                                            log_event::STATUS_UNREADABLE, log_event::NO_AGENTS,
                                            event_text(log_event::LISTENING, sock_path.c_str())};
    EXPECT_EQ(messages(), start_up);
    {
        client cl(sock_path);
        EXPECT_EQ(cl.ask("PING\n"), "PONG\n");
    }

    // One idle tick with status still missing, which must log nothing: a fixed wait, for what
    // it shows is what does not happen.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(messages(), start_up);

    fs::create_directory(kernel_dir);
    kernel->put(STATUS_FILE, THREE_AGENTS);
    const std::string resolved = event_text(log_event::AGENTS_RESOLVED, size_t{3});
    ASSERT_TRUE(daemon.wait_for_message(resolved, 7s)) << log();
    auto expected = start_up;
    expected.push_back(log_event::REACHABLE_READING_STATUS);
    expected.push_back(resolved);
    EXPECT_EQ(messages(), expected);
}

// Every idle tick reads `status` afresh and logs the count; a tick that cannot read it enters
// split-brain.
TEST_F(DaemonTest, IdleTicksRereadStatus) {
    start_daemon();
    const std::string three = event_text(log_event::AGENTS_RESOLVED, size_t{3});
    const std::string one = event_text(log_event::AGENTS_RESOLVED, size_t{1});
    ASSERT_TRUE(daemon.wait_for_message(three, 8s, 2)) << log();
    kernel->put(STATUS_FILE, "1 solo role=x\n");
    ASSERT_TRUE(daemon.wait_for_message(one, 8s)) << log();
    kernel->remove(STATUS_FILE);
    ASSERT_TRUE(daemon.wait_for_event(log_event::STATUS_UNREADABLE, 8s)) << log();
    EXPECT_EQ(count_events(log(), log_event::AGENTS_RESOLVED), 3);
    std::vector<std::string> expected = start_up_messages(kernel_dir, sock_path);
    expected.insert(expected.end(), {three, one, log_event::STATUS_UNREADABLE});
    EXPECT_EQ(messages(), expected);
}

// The module renumbers its agents: the next tick reads the new numbers, and a direct TAG by name
// while clients keep connecting (one every second, one of them held open) is written with the
// agent's new number and logged under it. The tagged process is the test's own.
TEST_F(DaemonTest, RenumberedAgentIsFollowedWithinATickWhileClientsKeepConnecting) {
    start_daemon();
    kernel->put(STATUS_FILE, "1 brood-00 role=sched\n5 mira role=worker\n3 paintr role=render\n");
    const std::string pid = std::to_string(getpid());
    const std::string renumbered = pid + " 5";
    client held(sock_path);
    auto changed = steady::now();
    bool followed = false;
    while (!followed && steady::now() - changed < 12s) {
        std::this_thread::sleep_for(1s);
        client cl(sock_path);
        EXPECT_EQ(cl.ask("TAG " + pid + " mira\n"), "OK\n");
        EXPECT_EQ(held.ask("PING\n"), "PONG\n");
        followed = kernel->get(TAG_FILE) == renumbered;
    }
    printf("the renumbered agent was followed %.1f s after the module changed\n",
           std::chrono::duration<double>(steady::now() - changed).count());
    EXPECT_TRUE(followed) << kernel->get(TAG_FILE);
    EXPECT_EQ(count_lines(log(), event_text(log_event::TAGGED, getpid(), 5, "mira")), 1) << log();
}

// The idle tick comes every five seconds whatever the traffic: clients every two seconds, some
// holding their connection open, do not hold it back. The two seconds are the clients' pace.
TEST_F(DaemonTest, IdleTickComesWhileClientsKeepConnecting) {
    start_daemon();
    std::vector<client> held;
    for (int i = 0; i < 7; ++i) {
        std::this_thread::sleep_for(2s);
        client cl(sock_path);
        EXPECT_EQ(cl.ask("PING\n"), "PONG\n");
        if (i % 2 == 0) held.push_back(std::move(cl));
    }
    // 14 s of clients: the ticks of 5 and 10 s at least, beside the refresh at start-up.
    EXPECT_GE(count_events(log(), log_event::AGENTS_RESOLVED), 3) << "clients held the tick back";
}
