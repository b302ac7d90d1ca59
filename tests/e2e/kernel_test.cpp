// The daemon's reading of the kernel's status file: at start-up, on idle ticks, and while the
// kernel is out of reach.

#include "daemon_harness.h"

#include <thread>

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
        int agents;
        std::string proc_suffix = "";
    };
    const std::vector<status_case> cases = {
        {"three agents", THREE_AGENTS, 3},
        {"kernel directory ending in a slash", THREE_AGENTS, 3, "/"},
        {"empty status", "", 0},
        {"no agent line", "mode: phone\ntags:\n", 0},
        {"id beyond 32 bits still an agent", "1 a role=x\n99999999999 big role=x\n", 2},
        {"20 agent lines: the first 16", agent_lines(20), 16},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_kernel_file("status", c.status);
        const std::string proc = kernel_dir + c.proc_suffix;
        daemon_process d;
        d.start({"--proc=" + proc, "--sock=" + sock_path},
                dir + "/start" + std::to_string(index++) + ".log");
        ASSERT_TRUE(d.wait_for_log("listening on")) << d.log();
        std::vector<std::string> expected{starting_line(proc, sock_path),
                                          "resolved " + std::to_string(c.agents) + " agents"};
        if (c.agents == 0)
            expected.push_back("warning: no agents resolved (kernel may be unreachable)");
        expected.push_back("listening on " + sock_path);
        EXPECT_EQ(log_messages(d.log()), expected);
        EXPECT_EQ(d.stop(), 0);
    }
}

// Without a kernel directory the daemon starts in split-brain and serves anyway; idle ticks
// that still cannot read `status` log nothing, and the first one that can ends split-brain.
TEST_F(DaemonTest, MissingKernelAtStartThenStatusAppears) {
    fs::remove_all(kernel_dir);
    start_daemon();
    const std::vector<std::string> start_up{
        starting_line(kernel_dir, sock_path), "cannot read status — split-brain",
        "warning: no agents resolved (kernel may be unreachable)", "listening on " + sock_path};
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
    write_kernel_file("status", THREE_AGENTS);
    ASSERT_TRUE(daemon.wait_for_log("resolved 3 agents", 7s)) << log();
    auto expected = start_up;
    expected.push_back("kernel reachable — exiting split-brain");
    expected.push_back("resolved 3 agents");
    EXPECT_EQ(messages(), expected);
}

// Every idle tick reads `status` afresh and logs the count; a tick that cannot read it enters
// split-brain.
TEST_F(DaemonTest, IdleTicksRereadStatus) {
    start_daemon();
    ASSERT_TRUE(daemon.wait_for_log("resolved 3 agents", 8s, 2)) << log();
    write_kernel_file("status", "1 solo role=x\n");
    ASSERT_TRUE(daemon.wait_for_log("resolved 1 agents", 8s)) << log();
    remove_kernel_file("status");
    ASSERT_TRUE(daemon.wait_for_log("cannot read status", 8s)) << log();
    EXPECT_EQ(count_lines(log(), "resolved "), 3);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{starting_line(kernel_dir, sock_path), "resolved 3 agents",
                                        "listening on " + sock_path, "resolved 3 agents",
                                        "resolved 1 agents", "cannot read status — split-brain"}));
}

// An idle tick needs five seconds without a connection: clients every two seconds hold it
// back, and it comes once they stop. The two seconds are the clients' pace, on purpose.
TEST_F(DaemonTest, SteadyClientsHoldBackTheIdleTick) {
    start_daemon();
    auto last = steady::now();
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(2s);
        client cl(sock_path);
        EXPECT_EQ(cl.ask("PING\n"), "PONG\n");
        last = steady::now();
    }
    EXPECT_EQ(count_lines(log(), "resolved "), 1) << "an idle tick ran between clients";
    ASSERT_TRUE(daemon.wait_for_log("resolved 3 agents", 8s, 2)) << log();
    EXPECT_GE(steady::now() - last, 4s) << "the tick did not wait for five quiet seconds";
}
