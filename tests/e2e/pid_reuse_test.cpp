// A pid given to a new process at once, in a private pid namespace of the test with the daemon
// inside it, where the namespace's own ns_last_pid hands the pid of each ended process to the
// next one (pid_reuse_scenario.cpp plays each scene and prints what happened): a pending TAG or
// UNTAG reaches only the process it named, and a client is judged as itself, never as the
// process that took its pid after it handed its socket on.

#include "child_process.h"
#include "file_text.h"
#include "log_events.h"
#include "log_lines.h"
#include "pid_namespaces.h"
#include "target_program.h"
#include "temp_dir.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {
struct reuse {
    std::string kind;
    std::string pid;
    std::string first_start, second_start;
};

// The output of pid_reuse_scenario's `scene`, played in a new pid namespace; empty, with the
// test skipped, where none can be made.
std::string play(const TempDir& dir, const std::string& scene) {
    const std::string refusal = pid_namespace_refusal();
    if (!refusal.empty()) {
        ADD_FAILURE() << refusal; // the callers skip first
        return {};
    }
    child_spec scenario;
    scenario.argv = in_new_pid_namespace();
    for (const std::string& word :
         {std::string(PID_REUSE_SCENARIO_PATH), std::string(QUELVARKD_PATH), dir.path(), scene})
        scenario.argv.push_back(word);
    scenario.out = to_file(dir.file("out"));
    std::optional<int> status = run_to_end(scenario, 60s);
    EXPECT_EQ(status, 0) << read_file(dir.file("out"));
    return read_file(dir.file("out"));
}

// Why the scenes cannot be played here, or an empty string.
std::string unplayable() {
    if (target_is_emulated()) return "shown on the building machine, not under qemu-user";
    return pid_namespace_refusal();
}

TEST(PidReuse, QueuedActionsOfAProcessWhosePidWasTakenAreDroppedStale) {
    if (std::string why = unplayable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("quelvark-reuse");
    ASSERT_EQ(mkdir(dir.file("kernel").c_str(), 0755), 0);
    play(dir, "queue");
    if (HasFailure()) return;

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

// The daemon restarted with a TAG and an UNTAG queued, kept in its state directory, and each
// one's pid given to a new process while no daemon ran: no pidfd outlives the restart, and
// the start times the file keeps tell the new processes from the old. Both actions are dropped
// stale as the file is read back; the TAG of a process still running is replayed to it.
TEST(PidReuse, ActionsKeptAcrossARestartReachOnlyTheirOwnProcesses) {
    if (std::string why = unplayable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("quelvark-reuse");
    ASSERT_EQ(mkdir(dir.file("kernel").c_str(), 0755), 0);
    play(dir, "restart");
    if (HasFailure()) return;

    std::istringstream out(read_file(dir.file("out")));
    std::vector<reuse> reused;
    std::string tag, untag, living, word;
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
        } else if (word == "living") {
            fields >> living;
        } else if (word == "done") {
            done = true;
        }
    }
    ASSERT_TRUE(done) << read_file(dir.file("out"));
    ASSERT_EQ(reused.size(), 2u);

    const std::string first_log = read_file(dir.file("daemon.first.log"));
    EXPECT_EQ(count_messages(first_log, event_text(log_event::SHUTTING_DOWN_KEPT, size_t{3})), 1)
        << first_log;
    const std::string log = read_file(dir.file("daemon.log"));
    for (const reuse& r : reused) {
        SCOPED_TRACE(r.kind + " " + r.pid);
        EXPECT_NE(r.first_start, r.second_start); // started apart on purpose
        const std::string action = r.kind == "TAG" ? "TAG " + r.pid + " mira" : "UNTAG " + r.pid;
        EXPECT_EQ(count_messages(log, stale_event(action)), 1) << log;
        EXPECT_EQ(count_messages(log, replayed_event(action)), 0) << log;
    }
    EXPECT_EQ(count_messages(log, event_text(log_event::QUEUE_RESTORED, size_t{1}, size_t{3})), 1)
        << log;
    EXPECT_EQ(tag, living + " 2");
    EXPECT_EQ(untag, "");
    EXPECT_EQ(count_messages(log, replayed_event("TAG " + living + " mira")), 1) << log;
}

// A user's client connects, hands its socket to its child and exits; its pid goes at once to a
// process of root's. The child's requests are still the user's: a number it names is refused
// (its own process is gone, so nothing shows which pid namespace it lives in), and root's
// process, named by a pidfd, is not the user's to tag. Nothing reaches the kernel.
// The user the scenario runs its client as (HANDING_USER there).
constexpr unsigned SCENARIO_OTHER_USER = 4242;

TEST(PidReuse, ClientWhosePidWasTakenIsJudgedAsItselfNotAsTheNewProcess) {
    if (std::string why = unplayable(); !why.empty()) GTEST_SKIP() << why;
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the client as another user";
    TempDir dir("quelvark-reuse");
    ASSERT_EQ(mkdir(dir.file("kernel").c_str(), 0755), 0);
    const std::string out = play(dir, "peer");
    if (HasFailure()) return;
    std::istringstream lines(out);
    std::string pid, word, tag, untag;
    std::vector<std::string> replies;
    bool done = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        fields >> word;
        if (word == "reused") {
            fields >> word >> pid;
        } else if (word == "reply") {
            std::getline(fields >> std::ws, word);
            replies.push_back(word);
        } else if (word == "tag") {
            std::getline(fields >> std::ws, tag);
        } else if (word == "untag") {
            std::getline(fields >> std::ws, untag);
        } else if (word == "done") {
            done = true;
        }
    }
    ASSERT_TRUE(done) << out;
    ASSERT_FALSE(pid.empty()) << out;
    EXPECT_EQ(replies, (std::vector<std::string>{
                           "TAG " + pid + " mira -> ERR pid namespace differs",
                           "UNTAG " + pid + " -> ERR pid namespace differs",
                           "TAG " + pid + " mira (pidfd) -> ERR permission denied",
                       }))
        << out;
    EXPECT_EQ(tag, "");
    EXPECT_EQ(untag, "");
    const std::string log = read_file(dir.file("daemon.log"));
    EXPECT_EQ(count_messages(log, event_text(log_event::REFUSED, ("TAG " + pid + " mira").c_str(),
                                             SCENARIO_OTHER_USER)),
              1)
        << log;
}
} // namespace
