// The real quelvarkd on the real simulated kernel module: what the module received, in its
// journal, is what the daemon wrote. Also the simulator's own filesystem behaviour and its
// mount's lifetime.

#include "simkernel_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

using strings = std::vector<std::string>;

namespace {
// The daemon's log lines that enter or leave split-brain.
int split_brain_lines(const std::string& log) {
    return count_events(log, log_event::ENTERING_SPLIT_BRAIN) +
           count_events(log, log_event::LEAVING_SPLIT_BRAIN);
}

// One open, reads of `chunk` bytes until end of file, one close.
std::string read_in_chunks(const std::string& path, size_t chunk) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    std::string text;
    std::vector<char> buf(chunk);
    for (ssize_t got; (got = read(fd, buf.data(), chunk)) > 0;)
        text.append(buf.data(), static_cast<size_t>(got));
    close(fd);
    return text;
}

// What /proc says of a process: its file `name`, and the letter of its state ('Z' for a zombie),
// or 0 when it has none.
std::string proc_file_text(pid_t pid, const std::string& name) {
    return read_file("/proc/" + std::to_string(pid) + "/" + name);
}
char process_state(pid_t pid) {
    std::string status = proc_file_text(pid, "status");
    size_t at = status.find("\nState:\t");
    return at == std::string::npos ? 0 : status[at + sizeof "\nState:\t" - 1];
}

// errno of an open that fails, or 0 (the descriptor then closed).
int open_error(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename());
    return names;
}
} // namespace

TEST_F(SimkernelTest, RoadOfOneRequestEndsInTheJournalAndTheStatus) {
    start_daemon();
    EXPECT_EQ(ask("TAG 812 mira"), "OK");
    EXPECT_EQ(journal(), strings{R"(tag "812 2" -> ok 5)"});
    strings st = state();
    EXPECT_NE(std::find(st.begin(), st.end(), "tag 812 2"), st.end());

    // STATUS passes the module's text on whole, its mode and task lines included.
    std::string text = status_text();
    EXPECT_NE(text.find("\ntask 812 2 -\n"), std::string::npos) << text;
    client c(sock_path);
    c.send("STATUS\n");
    std::string expected = "OK\n" + text + "\nEND\n";
    EXPECT_EQ(c.read_lines(static_cast<int>(std::count(expected.begin(), expected.end(), '\n'))),
              expected);
    EXPECT_EQ(split_brain_lines(log()), 0) << log();
}

TEST_F(SimkernelTest, EachWriteOfTheDaemonIsOneJournalEntry) {
    start_daemon();
    struct step {
        std::string request;
        std::string entry;
    };
    const std::vector<step> steps = {
        {"TAG 812 mira", R"(tag "812 2" -> ok 5)"},
        {"TAG 813 3", R"(tag "813 3" -> ok 5)"},
        {"TAG 814 PAINTR", R"(tag "814 3" -> ok 5)"},
        {"UNTAG 812", R"(untag "812" -> ok 3)"},
        {"UNTAG 999", R"(untag "999" -> ok 3 (not tagged))"},
        {"MODE gaming", R"(mode "gaming" -> ok 6)"},
        {"MODE phone", R"(mode "phone" -> ok 5)"},
        {"TAG 2147483647 1", R"(tag "2147483647 1" -> ok 12)"},
    };
    client c(sock_path);
    strings expected;
    for (const step& s : steps) {
        SCOPED_TRACE(s.request);
        EXPECT_EQ(c.ask(s.request + "\n"), "OK\n");
        expected.push_back(s.entry);
    }
    // Requests that write nothing leave nothing in the journal.
    EXPECT_EQ(c.ask("TAG 815 nobody\n"), "ERR unknown agent 'nobody'\n");
    EXPECT_EQ(c.ask("MODE turbo\n"), "ERR unknown mode 'turbo' (want phone|gaming)\n");
    std::string status_reply = "OK\n" + status_text() + "\nEND\n";
    c.send("STATUS\n");
    EXPECT_EQ(
        c.read_lines(static_cast<int>(std::count(status_reply.begin(), status_reply.end(), '\n'))),
        status_reply);

    strings entries = sim_block(control_path, "JOURNAL");
    ASSERT_EQ(entries.size(), steps.size());
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_TRUE(entries[i].starts_with(std::to_string(i + 1) + " ")) << entries[i];
    EXPECT_EQ(journal(), expected);
    strings st = state();
    EXPECT_NE(std::find(st.begin(), st.end(), "tag 813 3"), st.end());
    EXPECT_NE(std::find(st.begin(), st.end(), "tag 2147483647 1"), st.end());
    EXPECT_EQ(std::find(st.begin(), st.end(), "tag 812 2"), st.end());
}

TEST_F(SimkernelTest, UnloadedModuleQueuesAndLoadReplaysInOrderOnTheIdleTick) {
    start_daemon();
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    EXPECT_TRUE(listing(kernel_dir).empty());
    EXPECT_EQ(ask("STATUS"), "ERR kernel unreachable (split-brain, 0 queued)");

    const strings requests = {"TAG 2147480812 mira", "UNTAG 2147480700", "MODE gaming",
                              "TAG 2147480813 3"};
    for (const std::string& request : requests)
        EXPECT_EQ(ask(request), "OK queued (split-brain)") << request;
    EXPECT_EQ(
        count_messages(log(), event_text(log_event::UNREACHABLE_WRITING, "tag", strerror(ENOENT))),
        1)
        << log();
    EXPECT_TRUE(journal().empty());

    ASSERT_EQ(control("LOAD"), "OK loaded");
    ASSERT_TRUE(daemon.wait_for_message(event_text(log_event::REPLAYED, "TAG 2147480813 3"), 15s))
        << log();
    EXPECT_EQ(journal(), (strings{R"(tag "2147480812 2" -> ok 12)",
                                  R"(untag "2147480700" -> ok 10 (not tagged))",
                                  R"(mode "gaming" -> ok 6)", R"(tag "2147480813 3" -> ok 12)"}));
    EXPECT_EQ(count_events(log(), log_event::REACHABLE_READING_STATUS), 1);
    for (const std::string& request : requests)
        EXPECT_EQ(count_messages(log(), event_text(log_event::REPLAYED, request.c_str())), 1)
            << request;
}

// A write the module answers with EINVAL (a value it takes for no valid one) or ESRCH (a pid
// that names no process) is its refusal of the payload: the client is told so, nothing is
// queued, and the daemon does not enter split-brain.
TEST_F(SimkernelTest, RefusedWriteIsAnsweredAndJournalledWithoutSplitBrain) {
    start_daemon();
    for (int refusal : {EINVAL, ESRCH}) {
        const std::string name = refusal == EINVAL ? "EINVAL" : "ESRCH";
        SCOPED_TRACE(name);
        ASSERT_EQ(control("RESET"), "OK reset");
        ASSERT_EQ(control("FAIL tag " + name + " 1"), "OK");
        EXPECT_EQ(ask("TAG 812 mira"), "ERR kernel refused");
        EXPECT_EQ(
            count_messages(log(), event_text(log_event::KERNEL_REFUSED, "tag", strerror(refusal))),
            1)
            << log();
        EXPECT_EQ(count_events(log(), log_event::QUEUED), 0);
        EXPECT_EQ(ask("MODE gaming"), "OK");
        EXPECT_EQ(split_brain_lines(log()), 0) << log();
        EXPECT_EQ(journal(), (strings{R"(tag "812 2" -> )" + name, R"(mode "gaming" -> ok 6)"}));
    }
}

TEST_F(SimkernelTest, DeniedOpenIsUnreachabilityAndReachesNoWrite) {
    start_daemon();
    ASSERT_EQ(control("DENY mode EACCES"), "OK");
    EXPECT_EQ(ask("MODE gaming"), "OK queued (split-brain)");
    EXPECT_EQ(
        count_messages(log(), event_text(log_event::UNREACHABLE_WRITING, "mode", strerror(EACCES))),
        1)
        << log();
    EXPECT_TRUE(journal().empty());
}

TEST_F(SimkernelTest, ShortWriteIsTakenAsSuccessAndNotContinued) {
    start_daemon();
    ASSERT_EQ(control("SHORT tag 2"), "OK");
    EXPECT_EQ(ask("TAG 812 mira"), "OK");
    EXPECT_EQ(journal(), strings{R"(tag "812 2" -> ok 2)"});
    EXPECT_EQ(count_messages(log(), event_text(log_event::TAGGED, 812, 2, "mira")), 1);
    EXPECT_EQ(split_brain_lines(log()), 0) << log();
}

// Until its next idle tick the daemon's table can name an id the module has dropped: the module
// refuses it and the client is told so; after the tick the name resolves to the new id.
TEST_F(SimkernelTest, WriteWithAnIdTheModuleNoLongerListsIsRefusedUntilTheTableIsRead) {
    start_daemon();
    ASSERT_EQ(control("AGENTS 7:paintr:render,9:mira:worker"), "OK 2 agents");
    EXPECT_EQ(ask("TAG 812 mira"), "ERR kernel refused");
    wait_for_tick();
    EXPECT_EQ(count_messages(log(), event_text(log_event::AGENTS_RESOLVED, size_t{2})), 1) << log();
    EXPECT_EQ(ask("TAG 812 mira"), "OK");
    EXPECT_EQ(journal(), (strings{R"(tag "812 2" -> EINVAL)", R"(tag "812 9" -> ok 5)"}));
    strings st = state();
    EXPECT_NE(std::find(st.begin(), st.end(), "tag 812 9"), st.end());
}

TEST_F(SimkernelTest, VanishedAgentBlocksTheHeadUntilListedAgain) {
    start_daemon();
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    EXPECT_EQ(ask("TAG 2147480812 paintr"), "OK queued (split-brain)");
    EXPECT_EQ(ask("UNTAG 2147480700"), "OK queued (split-brain)");
    ASSERT_EQ(control("AGENTS 1:brood-00:sched,2:mira:worker"), "OK 2 agents");
    ASSERT_EQ(control("LOAD"), "OK loaded");

    wait_for_tick();
    EXPECT_EQ(count_events(log(), log_event::REACHABLE_READING_STATUS), 1);
    EXPECT_TRUE(journal().empty()) << "the head's agent is gone: nothing may be written";
    EXPECT_EQ(count_events(log(), log_event::REPLAYED), 0);

    ASSERT_EQ(control("AGENTS 1:brood-00:sched,2:mira:worker,5:paintr:render"), "OK 3 agents");
    ASSERT_TRUE(daemon.wait_for_message(event_text(log_event::REPLAYED, "UNTAG 2147480700"), 15s))
        << log();
    EXPECT_EQ(journal(), (strings{R"(tag "2147480812 5" -> ok 12)",
                                  R"(untag "2147480700" -> ok 10 (not tagged))"}));
}

TEST_F(SimkernelTest, ModeCommandSupersedesAPendingMode) {
    start_daemon();
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    EXPECT_EQ(ask("MODE gaming"), "OK queued (split-brain)");
    ASSERT_EQ(control("LOAD"), "OK loaded");
    EXPECT_EQ(ask("MODE phone"), "OK");
    EXPECT_EQ(count_messages(log(), event_text(log_event::DROPPED_SUPERSEDED, "MODE gaming")), 1)
        << log();

    wait_for_tick();
    EXPECT_EQ(journal(), strings{R"(mode "phone" -> ok 5)"});
    strings st = state();
    EXPECT_NE(std::find(st.begin(), st.end(), "mode phone"), st.end());
}

TEST_F(SimkernelTest, DelayedWriteHoldsTheDaemonButNotTheControlSocket) {
    start_daemon();
    // The open and the write of the tag file each wait a second.
    ASSERT_EQ(control("DELAY tag 1000"), "OK");
    auto reply = std::async(std::launch::async, [this] { return ask("TAG 812 mira"); });
    ASSERT_EQ(reply.wait_for(300ms), std::future_status::timeout) << "the write was not held";
    // Meanwhile the simulator goes on serving its control socket; the write is not yet taken.
    EXPECT_EQ(control("PING"), "OK pong");
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(reply.get(), "OK");
    EXPECT_EQ(journal(), strings{R"(tag "812 2" -> ok 5)"});
}

TEST_F(SimkernelTest, ControlFilesBehaveAsTheModules) {
    const std::string status = kernel_dir + "/" + STATUS_FILE;
    EXPECT_EQ(listing(kernel_dir), (std::set<std::string>{"mode", "status", "tag", "untag"}));

    // Reads honour the offset and end with 0, whatever the buffer.
    const std::string text = status_text();
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(read_in_chunks(status, chunk), text);
    }
    int fd = open(status.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[4096];
    EXPECT_EQ(pread(fd, buf, sizeof buf, static_cast<off_t>(text.size())), 0);
    ASSERT_EQ(pread(fd, buf, sizeof buf, 10), static_cast<ssize_t>(text.size() - 10));
    EXPECT_EQ(std::string(buf, text.size() - 10), text.substr(10));
    close(fd);

    struct open_case {
        std::string name;
        int flags;
        int error;
    };
    for (const open_case& c : std::vector<open_case>{{"tag", O_RDONLY, EACCES},
                                                     {"untag", O_RDWR, EACCES},
                                                     {"status", O_WRONLY, EACCES},
                                                     {"mode", O_RDONLY, EACCES},
                                                     {"mode", O_RDWR, EACCES},
                                                     {"mode", O_WRONLY, 0},
                                                     {"nosuch", O_RDONLY, ENOENT}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_error(kernel_dir + "/" + c.name, c.flags), c.error);
    }
    EXPECT_NE(open_error(kernel_dir + "/newfile", O_WRONLY | O_CREAT), 0);

    // Two writes through one descriptor are two commands; a shell's "echo ... >" works too.
    fd = open((kernel_dir + "/" + TAG_FILE).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "812 2", 5), 5);
    EXPECT_EQ(write(fd, "812 7", 5), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
    std::ofstream(kernel_dir + "/" + MODE_FILE) << "gaming\n";
    EXPECT_TRUE(status_text().starts_with("mode gaming\n")) << status_text();

    // Unloaded, the files are gone; a descriptor from before stays stale after a load.
    fd = open((kernel_dir + "/" + UNTAG_FILE).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    EXPECT_TRUE(listing(kernel_dir).empty());
    EXPECT_EQ(open_error(status, O_RDONLY), ENOENT);
    ASSERT_EQ(control("LOAD"), "OK loaded");
    EXPECT_EQ(listing(kernel_dir).size(), 4u);
    EXPECT_EQ(write(fd, "812", 3), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_EQ(journal(), (strings{R"(tag "812 2" -> ok 5)", R"(tag "812 7" -> EINVAL)",
                                  R"(mode "gaming\x0a" -> ok 7)", R"(untag "812" -> EIO)"}));
}

TEST_F(SimkernelTest, StopSignalsUnmountAndRemoveTheControlSocket) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        if (!simulator.running()) {
            start_simulator();
            if (IsSkipped() || HasFatalFailure()) return;
        }
        simulator.signal(sig);
        EXPECT_EQ(simulator.wait_exit(), 0) << simulator.log();
        EXPECT_FALSE(is_mounted(kernel_dir));
        EXPECT_FALSE(fs::exists(control_path));
    }
}

TEST_F(SimkernelTest, KilledSimulatorLeavesNoMount) {
    start_daemon();
    ASSERT_EQ(ask("TAG 812 mira"), "OK");
    simulator.signal(SIGKILL);
    EXPECT_EQ(simulator.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(wait_unmounted(kernel_dir)) << "auto_unmount did not take the mount down";
    // The daemon finds the kernel gone at its next write.
    EXPECT_EQ(ask("UNTAG 812"), "OK queued (split-brain)");
}

// Should fusermount3's auto_unmount miss, the simulator's own watchdog takes the mount down:
// here fusermount3's helper has gone before the simulator is killed.
TEST_F(SimkernelTest, KilledSimulatorLeavesNoMountWithoutFusermountsHelper) {
    pid_t fusermount = -1;
    for (pid_t helper : simulator.helpers())
        if (proc_file_text(helper, "comm") == "fusermount3\n") fusermount = helper;
    ASSERT_GT(fusermount, 0) << "no fusermount3 helper of the simulator";
    ASSERT_EQ(kill(fusermount, SIGKILL), 0);
    // A child of the simulator, which does not reap it: it is gone once it is a zombie.
    ASSERT_TRUE(wait_until([&] { return process_state(fusermount) == 'Z'; }));
    ASSERT_TRUE(is_mounted(kernel_dir));

    simulator.signal(SIGKILL);
    EXPECT_EQ(simulator.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(wait_unmounted(kernel_dir)) << "the watchdog did not take the mount down";
}
