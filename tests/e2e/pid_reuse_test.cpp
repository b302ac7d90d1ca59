// A pending TAG or UNTAG reaches only the process it named, even when its pid is given to a new
// process at once: in a private pid namespace of the test, with the daemon inside it, the
// namespace's own ns_last_pid hands the pid of each ended process to the next one
// (pid_reuse_scenario.cpp plays it and prints what happened).

#include "child_process.h"
#include "file_text.h"
#include "log_events.h"
#include "log_lines.h"
#include "target_program.h"
#include "temp_dir.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace std::chrono_literals;

namespace {
struct reuse {
    std::string kind;
    std::string pid;
    std::string first_start, second_start;
};

TEST(PidReuse, QueuedActionsOfAProcessWhosePidWasTakenAreDroppedStale) {
    if (target_is_emulated()) GTEST_SKIP() << "shown on the building machine, not under qemu-user";
    const std::string unshare = find_in_path("unshare");
    if (unshare.empty()) GTEST_SKIP() << "no unshare";
    TempDir dir("quelvark-reuse");
    ASSERT_EQ(mkdir(dir.file("kernel").c_str(), 0755), 0);
    child_spec probe;
    probe.argv = {unshare, "--pid", "--fork", "--mount-proc", "true"};
    if (run_to_end(probe, 10s) != 0)
        GTEST_SKIP() << "unshare cannot make a pid namespace here (not root?)";

    child_spec scenario;
    scenario.argv = {unshare,        "--pid",   "--fork", "--mount-proc", PID_REUSE_SCENARIO_PATH,
                     QUELVARKD_PATH, dir.path()};
    scenario.out = to_file(dir.file("out"));
    ASSERT_EQ(run_to_end(scenario, 60s), 0) << read_file(dir.file("out"));

    std::istringstream out(read_file(dir.file("out")));
    std::vector<reuse> reused;
    std::string tag, untag, word;
    bool done = false;
    for (std::string line; std::getline(out, line);) {
        std::istringstream fields(line);
        fields >> word;
        if (word == "reused") {
            reuse r;
            fields >> r.kind >> r.pid >> r.first_start >> r.second_start;
            reused.push_back(r);
        } else if (word == "tag") {
            std::getline(fields >> std::ws, tag);
        } else if (word == "untag") {
            std::getline(fields >> std::ws, untag);
        } else if (word == "done") {
            done = true;
        }
    }
    ASSERT_TRUE(done) << read_file(dir.file("out"));
    ASSERT_EQ(reused.size(), 2u);

    const std::string log = read_file(dir.file("daemon.log"));
    for (const reuse& r : reused) {
        SCOPED_TRACE(r.kind + " " + r.pid);
        const std::string action = r.kind == "TAG" ? "TAG " + r.pid + " mira" : "UNTAG " + r.pid;
        EXPECT_EQ(count_messages(log, event_text(log_event::DROPPED_STALE, action.c_str())), 1)
            << log;
        // Within one clock tick the start times agree, and only the pidfd tells them apart.
        if (r.first_start == r.second_start)
            std::cout << "[          ] " << r.kind << " " << r.pid
                      << ": the new process started within the same clock tick\n";
    }
    // Only the TAG of a pid that named no process when it was queued reached the module.
    EXPECT_EQ(tag, "30000 2");
    EXPECT_EQ(untag, "");
    EXPECT_EQ(count_messages(log, event_text(log_event::REPLAYED, "TAG 30000 mira")), 1) << log;
}
} // namespace
