// Hostile clients against the real daemon: clients that stall, that never read, that vanish
// mid-stream, that send endless lines or bytes that are not text. After each, the daemon must
// still answer PING and exit 0 on SIGTERM with nothing in its log from a sanitizer.

#include "byte_escape.h"
#include "daemon_harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {
using steady = std::chrono::steady_clock;

// The least a stalled client is held, as the test's clock sees it.
const double HELD_AT_LEAST = std::chrono::duration<double>(STALL_BOUND - STALL_BOUND_SLACK).count();

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// Sends `bytes` while taking the replies as they come, so that neither side waits for the
// other, then shuts down the write side and reads until the daemon closes the connection.
std::string exchange(int fd, std::string_view bytes, std::chrono::milliseconds timeout = 60s) {
    std::string replies;
    bool writing = true;
    for (auto deadline = steady::now() + timeout; steady::now() < deadline;) {
        if (writing && bytes.empty()) {
            shutdown(fd, SHUT_WR);
            writing = false;
        }
        pollfd ready{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&ready, 1, 100) < 0 && errno != EINTR) break;
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0)
                replies.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                return replies;
        }
        if (writing && (ready.revents & POLLOUT)) {
            ssize_t sent = send(fd, bytes.data(), std::min(bytes.size(), size_t{65536}),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<size_t>(sent));
            } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                ADD_FAILURE() << "send: " << strerror(errno);
                writing = false;
            }
        }
    }
    ADD_FAILURE() << "the daemon did not close the connection within " << timeout.count() << " ms";
    return replies;
}

std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}
} // namespace

class HostileClient : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        start_daemon();
    }

    // The end of every test: a new client is served, SIGTERM ends the daemon with status 0 and
    // its log holds no report of ASan, LeakSanitizer or UBSan.
    void expect_serving_then_clean_exit() {
        {
            client next(sock_path);
            EXPECT_EQ(next.ask("PING\n"), "PONG\n");
        }
        EXPECT_EQ(daemon.stop(), 0);
        std::string text = log();
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
    }
};

TEST_F(HostileClient, StallMidLineIsClosedAfterTheBoundAndItsPartialLineNeverServed) {
    client stalled(sock_path);
    EXPECT_EQ(stalled.ask("PING\n"), "PONG\n");
    auto start = steady::now();
    stalled.send("TAG 812 mi"); // and nothing more
    EXPECT_TRUE(stalled.closed_by_daemon(STALL_BOUND + 5s)) << "no reply and a close expected";
    double held = seconds_since(start);
    printf("stalled mid-line: closed after %.1f s\n", held);
    EXPECT_GE(held, HELD_AT_LEAST) << "closed before the client's bound had passed";
    EXPECT_EQ(count_events(log(), log_event::STALLED), 1);
    EXPECT_EQ(read_kernel_file("tag"), "");
    expect_serving_then_clean_exit();
}

TEST_F(HostileClient, ClientThatNeverReadsItsStatusRepliesIsClosedAfterTheBound) {
    client greedy(sock_path);
    const std::string lines = repeated("STATUS\n", 1000);
    auto start = steady::now();
    size_t sent_total = 0;
    bool closed = false;
    // Sends until the daemon closes the connection; it stops reading once its replies back up.
    while (!closed && steady::now() < start + 3 * STALL_BOUND) {
        ssize_t sent = send(greedy.fd(), lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            sent_total += static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd ready{greedy.fd(), POLLOUT, 0};
            poll(&ready, 1, 100);
        } else {
            closed = true; // EPIPE or ECONNRESET: the daemon closed its end
        }
    }
    double held = seconds_since(start);
    printf("never reads: %zu STATUS lines sent, closed after %.1f s\n", sent_total / 7, held);
    ASSERT_TRUE(closed) << "the daemon still held the connection after " << held << " s";
    EXPECT_TRUE(daemon.wait_for_event(log_event::STALLED, 1s));
    expect_serving_then_clean_exit();
}

// SLOW BY DESIGN: about 8 stall bounds (80 s). The daemon serves one connection at a time, so a
// good client behind eight stalled ones waits out each one's bound, and no longer.
TEST_F(HostileClient, EightStalledClientsAheadOfAGoodOneDelayItByTheirBoundsOnly_Slow80s) {
    const std::vector<std::string> openings{"", "STAT", "PING\nTAG 8"}; // silent, mid-line, both
    auto start = steady::now();
    std::vector<client> stalled;
    for (size_t i = 0; i < 8; ++i) {
        stalled.emplace_back(sock_path);
        stalled.back().send(openings[i % openings.size()]);
    }
    client good(sock_path);
    good.send("PING\n");
    std::string reply = good.read_lines(1, 8 * STALL_BOUND + 15s);
    double waited = seconds_since(start);
    printf("eight stalled ahead: the good client answered after %.1f s\n", waited);
    EXPECT_EQ(reply, "PONG\n");
    EXPECT_EQ(count_events(log(), log_event::STALLED), 8);
    EXPECT_GE(waited, 8 * HELD_AT_LEAST) << "a stalled client was closed before its bound";
    for (size_t i = 0; i < stalled.size(); ++i) {
        SCOPED_TRACE("stalled client " + std::to_string(i));
        std::string expected = openings[i % openings.size()].starts_with("PING\n") ? "PONG\n" : "";
        EXPECT_EQ(exchange(stalled[i].fd(), "", 1s), expected);
    }
    EXPECT_EQ(good.ask("PING\n"), "PONG\n");
    good.shut_write(); // done: the daemon closes it and takes the next
    expect_serving_then_clean_exit();
}

TEST_F(HostileClient, ClientsThatSendAThousandStatusLinesAndCloseAtOnceLeaveItServing) {
    const std::string lines = repeated("STATUS\n", 1000);
    for (int round = 0; round < 3; ++round) {
        client rude(sock_path);
        rude.send(lines);
    } // each closes with its replies unread: the daemon's writes meet a broken pipe
    expect_serving_then_clean_exit();
    EXPECT_EQ(count_events(log(), log_event::STALLED), 0);
}

TEST_F(HostileClient, MegabyteLinesWithoutLineFeedAreAnsweredPieceByPiece) {
    constexpr size_t MEGABYTE = 1 << 20;
    const std::string err = "ERR unknown command\n";
    // The pieces of a megabyte: whole request lines, and a last one of what is left.
    constexpr size_t PIECES = (MEGABYTE + REQUEST_LINE_MAX - 1) / REQUEST_LINE_MAX;
    // Words of STATUS that fit a megabyte, and the pieces they make.
    constexpr size_t STATUS_WORDS = MEGABYTE / 6;
    constexpr size_t STATUS_PIECES = (STATUS_WORDS * 6 + REQUEST_LINE_MAX - 1) / REQUEST_LINE_MAX;
    struct piece_case {
        std::string name, bytes, expected;
    };
    const std::vector<piece_case> cases{
        {"1 MiB of letters, then end of stream", std::string(MEGABYTE, 'A'), repeated(err, PIECES)},
        {"1 MiB of letters, then a line feed and PING", std::string(MEGABYTE, 'A') + "\nPING\n",
         repeated(err, PIECES) + "PONG\n"},
        {"1 MiB of STATUS words", repeated("STATUS", STATUS_WORDS), repeated(err, STATUS_PIECES)},
        {"1 MiB of NUL bytes: empty requests, no reply", std::string(MEGABYTE, '\0') + "\nPING\n",
         "PONG\n"},
        {"a piece boundary just before PING", std::string(REQUEST_LINE_MAX, 'x') + "PING\n",
         err + "PONG\n"},
    };
    for (const piece_case& c : cases) {
        SCOPED_TRACE(c.name);
        client sender(sock_path);
        std::string replies = exchange(sender.fd(), c.bytes);
        EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'),
                  std::count(c.expected.begin(), c.expected.end(), '\n'));
        EXPECT_TRUE(replies == c.expected) << "first 200 bytes: " << replies.substr(0, 200);
    }
    EXPECT_EQ(read_kernel_file("tag"), "");
    expect_serving_then_clean_exit();
}

TEST_F(HostileClient, NulBytesAndInvalidUtf8AreAnsweredAsTheirTextUpToTheNul) {
    const std::string status_reply = std::string("OK\n") + THREE_AGENTS + "\nEND\n";
    struct byte_case {
        std::string bytes, expected;
    };
    using namespace std::string_literals;
    const std::vector<byte_case> cases{
        {"PING\0junk\n"s, "PONG\n"},
        {"\0PING\n"s, ""}, // an empty request gets no reply
        {"\0\0\0\n\r\n"s, ""},
        {"PI\0NG\n"s, "ERR unknown command\n"},
        {"STATUS\0\n"s, status_reply},
        {"TAG 812 mi\0ra\n"s, "ERR unknown agent 'mi'\n"},
        {"TAG 812\0 mira\n"s, "ERR bad args (want: TAG <pid> <agent>)\n"},
        {"MODE pho\0ne\n"s, "ERR unknown mode 'pho' (want phone|gaming)\n"},
        {"\xff\xfe\xfd\n", "ERR unknown command\n"},
        {"\xef\xbb\xbfPING\n", "ERR unknown command\n"}, // a byte-order mark
        {"PING\xc0\x80\n", "ERR unknown command\n"},     // an overlong NUL
        {"TAG 812 \xc3\x28\n", "ERR unknown agent '\xc3\x28'\n"},
        {"TAG 812 m\xc3\xadra\n", "ERR unknown agent 'm\xc3\xadra'\n"},
        {"MODE g\xe2\x82ming\n", "ERR unknown mode 'g\xe2\x82ming' (want phone|gaming)\n"},
        {"UNTAG \xd9\xa3\n", "ERR bad args (want: UNTAG <pid>)\n"}, // an Arabic-Indic digit
    };
    for (const byte_case& c : cases) {
        SCOPED_TRACE(escaped(c.bytes));
        client sender(sock_path);
        EXPECT_EQ(exchange(sender.fd(), c.bytes + "PING\n"), c.expected + "PONG\n");
    }
    for (const char* name : {"tag", "untag", "mode"})
        EXPECT_EQ(read_kernel_file(name), "") << name;
    expect_serving_then_clean_exit();
}
