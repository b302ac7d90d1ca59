// TAG and UNTAG lines that carry descriptors, against the real daemon: a pidfd names the
// process whatever number the line names; a reaped process, a descriptor that is no pidfd, two
// descriptors, and a descriptor that comes with part of a line or with other lines each get
// their answer; and no descriptor the daemon received stays open in it after its line.

#include "daemon_harness.h"
#include "process.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Sends `bytes` in one message with `fds` attached.
void send_with(const client& c, std::string_view bytes, const std::vector<int>& fds) {
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    if (fds.size() > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(c.fd(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The pidfds process `pid` holds: the count moves with queued actions alone, where the count
// of all its descriptors moves with the kernel directory it holds open too.
size_t pidfds_open(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    size_t count = 0;
    std::error_code failed;
    for (std::filesystem::directory_iterator it(fds, failed), end; !failed && it != end;
         it.increment(failed))
        count += std::filesystem::read_symlink(it->path(), failed) == "anon_inode:[pidfd]";
    return count;
}

class PidfdRequests : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        ASSERT_EQ(child.start(sleeping_child()), 0);
        pidfd = open_pidfd(child.pid());
        ASSERT_GE(pidfd, 0) << strerror(errno);
        pid_t reaped = fork();
        if (reaped == 0) _exit(0);
        reaped_pidfd = open_pidfd(reaped);
        ASSERT_TRUE(wait_exit(reaped, 10s));
        ASSERT_EQ(pipe(pipe_fds), 0);
    }
    void TearDown() override {
        for (int fd : {pidfd, reaped_pidfd, pipe_fds[0], pipe_fds[1]})
            if (fd >= 0) close(fd);
        DaemonTest::TearDown();
    }

    child_process child;
    int pidfd = -1, reaped_pidfd = -1;
    int pipe_fds[2] = {-1, -1};
};

TEST_F(PidfdRequests, EachDescriptorGetsItsAnswerAndNoneStaysOpen) {
    start_daemon();
    const size_t at_start = open_descriptors(daemon.pid());
    const std::string own = std::to_string(child.pid());
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> fds;
        std::string replies;
        std::string tag, untag; // the control files afterwards
    };
    const std::vector<Case> cases = {
        {"a pidfd: its process, whatever the number",
         "TAG 1 mira\n",
         {pidfd},
         "OK\n",
         own + " 2",
         ""},
        {"UNTAG with a pidfd", "UNTAG 99\n", {pidfd}, "OK\n", "", own},
        {"a reaped process", "TAG 1 mira\n", {reaped_pidfd}, "ERR no such process\n", "", ""},
        {"no pidfd", "UNTAG 1\n", {pipe_fds[0]}, "ERR bad descriptor\n", "", ""},
        {"two descriptors", "TAG 1 mira\n", {pidfd, pipe_fds[0]}, "ERR bad descriptor\n", "", ""},
        {"a bad line is still a bad line",
         "TAG 0 mira\n",
         {pidfd},
         "ERR bad args (want: TAG <pid> <agent>)\n",
         "",
         ""},
        {"a descriptor with another request", "PING\n", {pipe_fds[0]}, "PONG\n", "", ""},
        {"a descriptor with two lines: neither carries it",
         "UNTAG 2147483005\nPING\n",
         {pidfd},
         "OK\nPONG\n",
         "",
         "2147483005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel->empty_control_files();
        client talk(sock_path);
        send_with(talk, c.bytes, c.fds);
        EXPECT_EQ(
            talk.read_lines(static_cast<int>(std::count(c.replies.begin(), c.replies.end(), '\n'))),
            c.replies);
        // Replied to, the line is done with: the daemon holds the connection and nothing more.
        EXPECT_EQ(open_descriptors(daemon.pid()), at_start + 1);
        talk.close_now();
        EXPECT_EQ(kernel->get(TAG_FILE), c.tag);
        EXPECT_EQ(kernel->get(UNTAG_FILE), c.untag);
    }
    // A descriptor sent with the first half of a line: the line spans two messages and carries
    // none, so its number is taken as it stands.
    client split(sock_path);
    kernel->empty_control_files();
    send_with(split, "UNTAG 21474", {pidfd});
    send_with(split, "83006\n", {});
    EXPECT_EQ(split.read_lines(1), "OK\n");
    split.close_now();
    EXPECT_EQ(kernel->get(UNTAG_FILE), "2147483006");

    EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid()) == at_start; }))
        << "a received descriptor stayed open in the daemon";
}

// A descriptor that came with an unfinished line is closed when the connection ends before the
// line does: here the client resets it (it closes with a reply still unread), which the daemon
// reads as an error after the unfinished bytes.
TEST_F(PidfdRequests, DescriptorOfAnUnfinishedLineIsClosedWhenTheClientResets) {
    start_daemon();
    const size_t at_start = open_descriptors(daemon.pid());
    client c(sock_path);
    c.send("PING\n");
    pollfd reply_in{c.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&reply_in, 1, 5000), 1) << "no reply to PING";
    send_with(c, "TAG 1 mi", {pidfd});
    c.close_now();
    EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid()) == at_start; }))
        << "the descriptor of the unfinished line stayed open in the daemon: "
        << open_descriptors(daemon.pid()) << " open, " << at_start << " at start";
    EXPECT_EQ(kernel->get(TAG_FILE), "") << "an unfinished line was served";
    client next(sock_path);
    EXPECT_EQ(next.ask("PING\n"), "PONG\n");
}

// A TAG queued with the client's pidfd keeps that descriptor while it waits, and no longer.
TEST_F(PidfdRequests, QueuedPidfdIsHeldUntilTheActionLeaves) {
    kernel->remove_control_files();
    start_daemon();
    const size_t at_start = pidfds_open(daemon.pid());
    client c(sock_path);
    send_with(c, "TAG 1 mira\n", {pidfd});
    EXPECT_EQ(c.read_lines(1), "OK queued (split-brain)\n");
    c.close_now();
    EXPECT_TRUE(daemon.wait_for_message(event_text(
        log_event::QUEUED, size_t{1}, ("TAG " + std::to_string(child.pid()) + " mira").c_str())));
    // The connection closed, the pidfd held.
    EXPECT_TRUE(wait_until([&] { return pidfds_open(daemon.pid()) == at_start + 1; }));
    kernel->empty_control_files();
    EXPECT_TRUE(daemon.wait_for_event(log_event::REPLAYED, 12s));
    EXPECT_EQ(kernel->get(TAG_FILE), std::to_string(child.pid()) + " 2");
    EXPECT_TRUE(wait_until([&] { return pidfds_open(daemon.pid()) == at_start; }));
}
} // namespace
