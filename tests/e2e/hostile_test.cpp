// Hostile clients against the real daemon: clients that stall, that never read, that vanish
// mid-stream, that send endless lines or bytes that are not text. After each, the daemon must
// still answer PING and exit 0 on SIGTERM with nothing in its log from a sanitizer.

#include "agent_fixtures.h"
#include "byte_escape.h"
#include "child_process.h"
#include "daemon_harness.h"
#include "event_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
using steady = std::chrono::steady_clock;
using namespace std::string_literals;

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

// Connections held by a child process of uid `uid` (and gid `uid`), each asked one PING as it
// is made, until the test ends it. `answers` has a letter for each: P for PONG, B for
// "ERR busy", X for anything else.
class connections_of_user {
  public:
    connections_of_user(const std::string& sock_path, uid_t uid, int count) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(2);
            std::string letters;
            for (int i = 0; i < count; ++i) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                sock_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
                char reply[16] = {};
                ssize_t got = -1;
                // A connection beyond a bound is answered and closed at once, perhaps before
                // the PING goes out: that send fails (without a SIGPIPE), and the answer is
                // read all the same.
                if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                    (void)send(fd, "PING\n", 5, MSG_NOSIGNAL);
                    got = read(fd, reply, sizeof reply - 1);
                }
                std::string_view text(reply, got > 0 ? static_cast<size_t>(got) : 0);
                letters += text == "PONG\n" ? 'P' : text == BUSY_REPLY ? 'B' : 'X';
            }
            letters += '\n';
            if (write(report[1], letters.data(), letters.size()) < 0) _exit(3);
            for (;;)
                pause(); // holding its connections until the test ends it
        }
        close(report[1]);
        char buf[128];
        ssize_t got = 0;
        while (answers.find('\n') == std::string::npos &&
               (got = read(report[0], buf, sizeof buf)) > 0)
            answers.append(buf, static_cast<size_t>(got));
        close(report[0]);
    }
    ~connections_of_user() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        wait_exit(pid_, SETTLE_BOUND);
    }
    connections_of_user(const connections_of_user&) = delete;

    std::string answers;

  private:
    pid_t pid_ = -1;
};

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
    EXPECT_EQ(kernel->get(TAG_FILE), "");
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

// Eight idle connections and eight stalled ones (half a line, or a line and half of the next)
// delay no good client: it is answered at once, and each stalled one is closed at its bound,
// about one bound after its last byte, while the idle ones stay open.
TEST_F(HostileClient, IdleAndStalledClientsDelayNoGoodOne) {
    const std::vector<std::string> openings{"STAT", "PING\nTAG 8"};
    std::vector<client> idle, stalled;
    for (size_t i = 0; i < 8; ++i) {
        idle.emplace_back(sock_path);
        stalled.emplace_back(sock_path);
        stalled.back().send(openings[i % openings.size()]);
    }
    auto start = steady::now();
    client good(sock_path);
    EXPECT_EQ(good.ask("PING\n"), "PONG\n");
    double answered = seconds_since(start);
    printf("beside eight idle and eight stalled: the good client answered after %.4f s\n",
           answered);
    EXPECT_EQ(count_events(log(), log_event::STALLED), 0) << "answered only after a stall";
    for (size_t i = 0; i < stalled.size(); ++i) {
        SCOPED_TRACE("stalled client " + std::to_string(i));
        std::string expected = openings[i % openings.size()].starts_with("PING\n") ? "PONG\n" : "";
        std::optional<std::string> got = stalled[i].read_to_end(STALL_BOUND + 10s);
        EXPECT_EQ(got, expected);
    }
    double held = seconds_since(start);
    EXPECT_GE(held, HELD_AT_LEAST) << "a stalled client was closed before its bound";
    EXPECT_EQ(count_events(log(), log_event::STALLED), 8);
    for (client& c : idle)
        EXPECT_EQ(c.ask("PING\n"), "PONG\n") << "an idle connection was closed";
    EXPECT_EQ(good.ask("PING\n"), "PONG\n");
    expect_serving_then_clean_exit();
}

// A client that pipelines requests and reads none of its replies fills its socket and then
// waits alone: a client beside it is served throughout, and a STATUS it asks for comes whole.
TEST_F(HostileClient, PipeliningClientThatReadsNothingDelaysNobody) {
    client pipeliner(sock_path);
    EXPECT_GT(send_what_fits(pipeliner.fd(), repeated("STATUS\n", 100'000)), 0u);
    client other(sock_path);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(other.ask("PING\n"), "PONG\n");
        other.send("STATUS\n");
        EXPECT_EQ(other.read_lines(6), "OK\n"s + THREE_AGENTS + "\nEND\n");
    }
    EXPECT_EQ(count_events(log(), log_event::STALLED), 0);
    EXPECT_TRUE(pipeliner.read_to_end(STALL_BOUND + 10s).has_value()) << "never closed";
    EXPECT_EQ(count_events(log(), log_event::STALLED), 1);
    expect_serving_then_clean_exit();
}

// The bounds on connections: at most CONNECTIONS_PER_UID_MAX a uid (root exempt), and of the
// CONNECTIONS_MAX, the last CONNECTIONS_KEPT_FOR_ADMINISTRATORS for root. A connection beyond
// them is answered "ERR busy" and closed, and logged within the uid's share of refusal lines;
// the connections within them are served on. Eight users, two uids that could be confused
// with positions (60001 on), fill the table but for the kept ones.
TEST_F(HostileClient, ConnectionsBeyondTheBoundsAreAnsweredBusy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as other users";
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0); // the other users reach the socket in it
    const size_t others = CONNECTIONS_MAX - CONNECTIONS_KEPT_FOR_ADMINISTRATORS;
    std::vector<std::unique_ptr<connections_of_user>> users;
    size_t held = 0;
    for (uid_t uid = 60001; held < others; ++uid) {
        int count = static_cast<int>(std::min(CONNECTIONS_PER_UID_MAX, others - held));
        if (users.empty()) ++count; // the first user tries one more than its bound
        users.push_back(std::make_unique<connections_of_user>(sock_path, uid, count));
        std::string expected(std::min<size_t>(count, CONNECTIONS_PER_UID_MAX), 'P');
        if (users.size() == 1) expected += 'B';
        ASSERT_EQ(users.back()->answers, expected + "\n") << "uid " << uid;
        held += std::min<size_t>(count, CONNECTIONS_PER_UID_MAX);
    }
    connections_of_user late(sock_path, 60100, 1);
    EXPECT_EQ(late.answers, "B\n") << "a user took a connection kept for administrators";
    std::vector<client> root;
    for (size_t i = 0; i < CONNECTIONS_KEPT_FOR_ADMINISTRATORS; ++i) {
        root.emplace_back(sock_path);
        EXPECT_EQ(root.back().ask("PING\n"), "PONG\n");
    }
    client beyond(sock_path);
    EXPECT_EQ(beyond.read_to_end(), BUSY_REPLY) << "the table was not full";
    EXPECT_EQ(count_lines(log(), "busy: refused a connection from uid 60001 (8 open)"), 1) << log();
    EXPECT_EQ(count_lines(log(), "busy: refused a connection from uid 60100 (60 open)"), 1)
        << log();
    EXPECT_EQ(count_lines(log(), "busy: refused a connection from uid 0 (64 open)"), 1) << log();
    EXPECT_EQ(root.front().ask("PING\n"), "PONG\n");
    users.clear();
    root.clear();
    expect_serving_then_clean_exit();
}

// A shutdown signal while clients hold connections: the daemon waits for none of them. Each is
// sent what it has been answered (as far as its socket takes it at once) and closed, and the
// daemon ends: beside idle connections, connections with half a line, and one that never reads
// its replies.
TEST_F(HostileClient, ShutdownSignalClosesEveryHeldConnectionAtOnce) {
    std::vector<client> idle, halves;
    for (int i = 0; i < 8; ++i) {
        idle.emplace_back(sock_path);
        EXPECT_EQ(idle.back().ask("PING\n"), "PONG\n");
        halves.emplace_back(sock_path);
        halves.back().send("PI");
    }
    client flooder(sock_path);
    EXPECT_GT(send_what_fits(flooder.fd(), repeated("STATUS\n", 20'000)), 0u);
    // The last one in, answered: every connection before it has been taken.
    client last(sock_path);
    EXPECT_EQ(last.ask("PING\n"), "PONG\n");
    auto signalled = steady::now();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    printf("ended %.3f s after SIGTERM beside 18 held connections\n",
           std::chrono::duration<double>(steady::now() - signalled).count());
    for (client& c : idle)
        EXPECT_EQ(c.read_to_end(), "");
    for (client& c : halves)
        EXPECT_EQ(c.read_to_end(), "");
    EXPECT_EQ(last.read_to_end(), "");
    std::optional<std::string> flooded = flooder.read_to_end();
    ASSERT_TRUE(flooded.has_value()) << "the flooder's connection was left open";
    EXPECT_EQ(flooded->find("OK\n"), 0u) << "the replies it had been given were not sent";
    auto lines = messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), event_text(log_event::SHUTTING_DOWN, size_t{0}));
    EXPECT_EQ(count_events(log(), log_event::STALLED), 0);
    EXPECT_FALSE(std::filesystem::exists(sock_path));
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
    EXPECT_EQ(kernel->get(TAG_FILE), "");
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
    for (const char* name : WRITTEN_FILE_NAMES)
        EXPECT_EQ(kernel->get(name), "") << name;
    expect_serving_then_clean_exit();
}
