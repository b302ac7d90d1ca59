// Processes as the daemon reads them in /proc: the pure parsers of a stat line, a status text
// and a pidfd's fdinfo, and the readers over real processes and descriptors.

#include "process.h"

#include "child_process.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
TEST(ParseStartTime, FieldTwentyTwoCountedFromTheLastParenthesis) {
    const std::string after_name = " S 1 2 3 4 -1 4194560 10 0 0 0 5 6 0 0 20 0 1 0 ";
    struct Case {
        std::string text;
        std::optional<uint64_t> start;
    };
    const std::vector<Case> cases = {
        {"812 (sleep)" + after_name + "123456 8192 100\n", 123456},
        {"812 (a) (b) c)" + after_name + "18446744073709551615 0\n", UINT64_MAX},
        {"812 (x)" + after_name + "7", 7},
        {"812 (x)" + after_name + "18446744073709551616 0", std::nullopt},
        {"812 (x)" + after_name + "-7 0", std::nullopt},
        {"812 (x)" + after_name + "7x 0", std::nullopt},
        {"812 (x) S 1 2 3", std::nullopt},
        {"812 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_start_time(c.text), c.start);
    }
    // This process's own entry, as the daemon reads it.
    process_start self = read_process_start(getpid());
    EXPECT_EQ(self.what, process_start::found::started);
    EXPECT_EQ(read_process_start(2147483005).what, process_start::found::gone);
}

// A status text as the kernel writes it, with the lines the daemon reads.
std::string status_text(const std::string& state, const std::string& uid, const std::string& nspid,
                        const std::string& gid = "0\t0\t0\t0", const std::string& threads = "1") {
    std::string text = "Name:\tsleep\nUmask:\t0022\n";
    if (!state.empty()) text += "State:\t" + state + "\n";
    text += "Tgid:\t812\nPPid:\t1\n";
    if (!uid.empty()) text += "Uid:\t" + uid + "\n";
    if (!gid.empty()) text += "Gid:\t" + gid + "\n";
    if (!nspid.empty()) text += "NSpid:\t" + nspid + "\n";
    if (!threads.empty()) text += "Threads:\t" + threads + "\n";
    return text;
}

// The effective gid and the thread count, and with them whether the whole process has ended:
// its main thread a zombie (State: Z) with no other thread left.
TEST(ParseStatusFields, EffectiveGidThreadsAndEnded) {
    struct Case {
        std::string text;
        std::optional<gid_t> effective_gid;
        int threads;
        bool ended;
    };
    const std::string uid = "1000\t1000\t1000\t1000";
    const std::vector<Case> cases = {
        {status_text("S (sleeping)", uid, "812", "5\t6\t7\t8", "1"), 6, 1, false},
        {status_text("Z (zombie)", uid, "812", "5\t6\t7\t8", "1"), 6, 1, true},
        // The main thread has exited; another thread runs on.
        {status_text("Z (zombie)", uid, "812", "5\t6\t7\t8", "2"), 6, 2, false},
        {status_text("Z (zombie)", uid, "812", "5\t6\t7\t8", "40"), 6, 40, false},
        // Without the thread count, nothing shows that the process has ended.
        {status_text("Z (zombie)", uid, "812", "5\t6\t7\t8", ""), 6, 0, false},
        {status_text("Z (zombie)", uid, "812", "5\t6\t7\t8", "x"), 6, 0, false},
        {status_text("S (sleeping)", uid, "812", "", "1"), std::nullopt, 1, false},
        {status_text("S (sleeping)", uid, "812", "5", "1"), std::nullopt, 1, false},
        {status_text("S (sleeping)", uid, "812", "5\t-1\t0\t0", "1"), std::nullopt, 1, false},
        {status_text("S (sleeping)", uid, "812", "5\t4294967295\t0\t0", "1"), 4294967295u, 1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<status_fields> got = parse_status_fields(c.text);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->effective_gid, c.effective_gid);
        EXPECT_EQ(got->threads, c.threads);
        EXPECT_EQ(process_ended(*got), c.ended);
    }
}

TEST(ParseStatusFields, UidsStateAndNamespaceLevels) {
    struct Case {
        std::string text;
        std::optional<status_fields> fields;
    };
    auto fields = [](bool zombie, uid_t real, uid_t effective, uid_t saved, int levels) {
        return std::optional<status_fields>{status_fields{.zombie = zombie,
                                                          .real_uid = real,
                                                          .effective_uid = effective,
                                                          .saved_uid = saved,
                                                          .namespace_levels = levels}};
    };
    const std::vector<Case> cases = {
        {status_text("S (sleeping)", "1000\t1000\t1000\t1000", "812"),
         fields(false, 1000, 1000, 1000, 1)},
        {status_text("Z (zombie)", "1000\t0\t0\t0", "812\t2"), fields(true, 1000, 0, 0, 2)},
        {status_text("R (running)", "0\t4294967295\t7\t7", "9\t5\t1"),
         fields(false, 0, 4294967295u, 7, 3)},
        // No NSpid line (a kernel before 4.1): no level known.
        {status_text("S (sleeping)", "1\t2\t3\t4", ""), fields(false, 1, 2, 3, 0)},
        // No State line: not taken for a zombie.
        {status_text("", "1\t2\t3\t4", "5"), fields(false, 1, 2, 3, 1)},
        {status_text("S (sleeping)", "", "812"), std::nullopt},
        {status_text("S (sleeping)", "1000\t1000", "812"), std::nullopt},
        {status_text("S (sleeping)", "-1\t0\t0\t0", "812"), std::nullopt},
        {status_text("S (sleeping)", "4294967296\t0\t0\t0", "812"), std::nullopt},
        {status_text("S (sleeping)", "10x\t0\t0\t0", "812"), std::nullopt},
        {"", std::nullopt},
        // A field whose name only begins like one of them is not it.
        {"Uidx:\t1\t1\t1\t1\nUid:\t2\t3\t4\t5\n", fields(false, 2, 3, 4, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<status_fields> got = parse_status_fields(c.text);
        ASSERT_EQ(got.has_value(), c.fields.has_value());
        if (!got) continue;
        EXPECT_EQ(got->zombie, c.fields->zombie);
        EXPECT_EQ(got->real_uid, c.fields->real_uid);
        EXPECT_EQ(got->effective_uid, c.fields->effective_uid);
        EXPECT_EQ(got->saved_uid, c.fields->saved_uid);
        EXPECT_EQ(got->namespace_levels, c.fields->namespace_levels);
    }
}

TEST(ParseFdinfoPid, PidLineOfAPidfd) {
    const std::string head = "pos:\t0\nflags:\t02000002\nmnt_id:\t15\nino:\t1057\n";
    struct Case {
        std::string text;
        std::optional<int32_t> pid;
    };
    const std::vector<Case> cases = {
        {head + "Pid:\t812\nNSpid:\t812\n", 812},
        {head + "Pid:\t-1\nNSpid:\t-1\n", -1},
        {head + "Pid:\t0\n", 0},
        {head + "Pid:\t2147483647\n", 2147483647},
        {head + "Pid:\t2147483648\n", std::nullopt},
        {head, std::nullopt}, // another kind of descriptor
        {head + "PPid:\t5\n", std::nullopt},
        {head + "Pid:\t\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_fdinfo_pid(c.text), c.pid);
    }
}

// A real pidfd names its process until it is reaped and -1 after; it is readable once the
// process has exited. A descriptor of another kind is no pidfd.
TEST(Pidfd, NamesItsProcessThroughItsWholeLife) {
    child_process child;
    ASSERT_EQ(child.start(sleeping_child()), 0);
    int fd = open_pidfd(child.pid());
    ASSERT_GE(fd, 0) << "pidfd_open: " << strerror(errno);
    EXPECT_EQ(pidfd_pid(fd), child.pid());
    EXPECT_FALSE(pidfd_exited(fd));
    EXPECT_EQ(read_process_status(child.pid())->namespace_levels,
              read_process_status(getpid())->namespace_levels);
    ASSERT_TRUE(child.stop(SIGKILL, std::chrono::seconds(10)));
    EXPECT_EQ(pidfd_pid(fd), -1);
    EXPECT_TRUE(pidfd_exited(fd));
    close(fd);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(pidfd_pid(pipe_fds[0]), std::nullopt);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(pidfd_pid(pipe_fds[0]), std::nullopt); // closed
    EXPECT_EQ(open_pidfd(2147483005), -1);
    EXPECT_EQ(errno, ESRCH);
}
} // namespace
