// The control protocol through the real socket: framing, PING and QUIT, one client at a time,
// clients that leave early and clients that stall.

#include "daemon_harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {
using steady = std::chrono::steady_clock;
using namespace std::string_literals;

constexpr const char* PONG = "PONG\n";
constexpr const char* UNKNOWN = "ERR unknown command\n";
constexpr int LINE = static_cast<int>(REQUEST_LINE_MAX); // a request line's bytes at most

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

class Protocol : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        start_daemon();
    }

    // The log of a daemon that has logged nothing since it started listening.
    std::vector<std::string> start_up_messages() const {
        return DaemonTest::start_up_messages(kernel_dir, sock_path);
    }
};

// Each case runs on a connection of its own, followed by a PING that proves the connection is
// still served and that nothing else was answered before it.
TEST_F(Protocol, RequestLinesAndTheirReplies) {
    struct framing_case {
        const char* name;
        std::string sent, replies;
    };
    const std::vector<framing_case> cases = {
        {"nothing: no greeting", "", ""},
        {"PING with LF", "PING\n", PONG},
        {"PING with CR LF", "PING\r\n", PONG},
        {"two PINGs in one write", "PING\nPING\r\n", repeat(PONG, 2)},
        {"lower case", "ping\n", UNKNOWN},
        {"blank after", "PING \n", UNKNOWN},
        {"blank before", " PING\n", UNKNOWN},
        {"tab after", "PING\t\n", UNKNOWN},
        {"word run on", "PINGPING\n", UNKNOWN},
        {"empty line", "\n", ""},
        {"CR LF alone", "\r\n", ""},
        {"several empty lines", "\n\r\n\n", ""},
        {"bytes after CR dropped", "PING\rjunk\n", PONG},
        {"bytes after a zero byte dropped", "PING\0junk\n"s, PONG},
        {"zero byte first", "\0PING\n"s, ""},
        {"zero byte inside the word", "PI\0NG\n"s, UNKNOWN},
        {"TAG alone", "TAG\n", UNKNOWN},
        {"UNTAG alone", "UNTAG\n", UNKNOWN},
        {"MODE alone", "MODE\n", UNKNOWN},
        {"STATUS with a blank", "STATUS \n", UNKNOWN},
        {"QUIT with a blank", "QUIT \n", UNKNOWN},
        {"lower-case quit", "quit\n", UNKNOWN},
        {"a line and a half of letters: two pieces", repeat("x", LINE + LINE / 2) + "\n",
         repeat(UNKNOWN, 2)},
        {"a whole line of letters", repeat("x", LINE) + "\n", UNKNOWN},
        {"a whole line of letters then PING: its own piece", repeat("x", LINE) + "PING\n",
         std::string(UNKNOWN) + PONG},
        {"two whole lines of letters: two pieces, the LF alone", repeat("x", 2 * LINE) + "\n",
         repeat(UNKNOWN, 2)},
        {"a line of letters one short and CR LF", repeat("x", LINE - 1) + "\r\n", UNKNOWN},
        // Lines that straddle the daemon's reads, with long lines among short ones.
        {"mixed stream",
         repeat("PING\n" + repeat("y", LINE + LINE / 2) + "\nPING\r\n\n", 10) +
             repeat("PING\n", 1000),
         repeat(std::string(PONG) + UNKNOWN + UNKNOWN + PONG, 10) + repeat(PONG, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client cl(sock_path);
        cl.send(c.sent);
        cl.send("PING\n");
        std::string expected = c.replies + PONG;
        int lines = static_cast<int>(std::count(expected.begin(), expected.end(), '\n'));
        EXPECT_EQ(cl.read_lines(lines), expected);
        // Nothing beyond the expected replies follows (a short fixed wait for what must not
        // come; the daemon answered the PING after them already).
        EXPECT_EQ(cl.read_lines(1, 100ms), "");
    }
    EXPECT_EQ(messages(), start_up_messages()) << "a request was logged";
}

// A request line that arrives in pieces, one write at a time, is served once it is whole.
TEST_F(Protocol, LineArrivingByteByByteIsServedWhenWhole) {
    client cl(sock_path);
    // The pauses spread the bytes over many reads; nothing is checked after them but replies,
    // which are waited for.
    for (char byte : std::string("PING\r\nPI")) {
        cl.send(std::string_view(&byte, 1));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(cl.read_lines(1), PONG);
    // A fixed wait for a reply that must not come.
    EXPECT_EQ(cl.read_lines(1, 200ms), "") << "a partial line was answered";
    cl.send("NG\n");
    EXPECT_EQ(cl.read_lines(1), PONG);
}

// QUIT ends the connection without a reply and without serving what follows it; the end of
// the client's stream serves a last line without LF and ends it.
TEST_F(Protocol, ConnectionEnds) {
    struct ending_case {
        const char* name;
        std::string sent;
        bool shut_write;
        std::string replies;
    };
    const std::vector<ending_case> cases = {
        {"QUIT", "QUIT\n", false, ""},
        {"QUIT with CR LF", "QUIT\r\n", false, ""},
        {"QUIT then PING in one write", "QUIT\nPING\n", false, ""},
        {"PING, QUIT, PING", "PING\nQUIT\nPING\n", false, PONG},
        {"QUIT without LF at end of stream", "QUIT", true, ""},
        {"PING without LF at end of stream", "PING", true, PONG},
        {"two lines, the last without LF", "PING\nPING", true, repeat(PONG, 2)},
        {"end of stream after complete lines", "PING\n", true, PONG},
        {"end of stream with nothing sent", "", true, ""},
        {"unknown last line without LF", "PONG", true, UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client cl(sock_path);
        cl.send(c.sent);
        if (c.shut_write) cl.shut_write();
        EXPECT_EQ(cl.read_to_end(), c.replies);
    }
    client after(sock_path);
    EXPECT_EQ(after.ask("PING\n"), PONG);
    EXPECT_EQ(messages(), start_up_messages());
}

// Connections are served side by side: a second client is answered while the first holds its
// connection, and the first is served on afterwards.
TEST_F(Protocol, SecondClientIsServedBesideTheFirst) {
    client first(sock_path);
    EXPECT_EQ(first.ask("PING\n"), PONG);
    client second(sock_path);
    EXPECT_EQ(second.ask("PING\n"), PONG);
    EXPECT_EQ(first.ask("PING\n"), PONG);
    first.send("QUIT\n");
    EXPECT_EQ(first.read_to_end(), "");
    EXPECT_EQ(second.ask("PING\n"), PONG);
}

// Replies to a client that has gone are lost without ending the daemon: the next client is
// served, and nothing counts as a stall.
TEST_F(Protocol, ClientThatLeavesWithoutReadingDoesNotEndTheDaemon) {
    // Requests of a client that has closed before the daemon even accepted it: every reply is
    // written to a closed connection.
    {
        client holder(sock_path);
        EXPECT_EQ(holder.ask("PING\n"), PONG);
        client gone(sock_path);
        gone.send(repeat("PING\n", 50));
        gone.close_now();
        EXPECT_EQ(holder.ask("PING\n"), PONG);
    }
    // A long run of requests, and the client closes as soon as it has sent what the socket takes.
    for (int run = 0; run < 3; ++run) {
        client gone(sock_path);
        EXPECT_GT(send_what_fits(gone.fd(), repeat("PING\n", 40'000)), 0u);
        gone.close_now();
    }
    client next(sock_path);
    EXPECT_EQ(next.ask("PING\n"), PONG);
    EXPECT_EQ(daemon.wait_exit(0ms), std::nullopt) << "the daemon ended";
    EXPECT_EQ(messages(), start_up_messages());
}

// A client that has gone is not served further: the daemon finds it gone when the reply to its
// first line cannot be sent, and the lines it left behind reach no control file.
TEST_F(Protocol, LinesOfAClientThatHasGoneAreNotServed) {
    {
        client holder(sock_path);
        EXPECT_EQ(holder.ask("PING\n"), PONG);
        client gone(sock_path);
        gone.send(repeat("MODE gaming\n", 50));
        gone.close_now();
    }
    client next(sock_path);
    EXPECT_EQ(next.ask("PING\n"), PONG);
    EXPECT_EQ(kernel->get(MODE_FILE), "gaming");
    EXPECT_EQ(count_events(log(), log_event::MODE_SET), 1) << log();
    EXPECT_EQ(count_events(log(), log_event::STALLED), 0);
}

// A signal that comes while the daemon waits for a client's next line (the idle tick's timer
// signal, here sent as each reply arrives, when the daemon has just begun that wait) cuts the
// wait short and nothing more: the connection is served on, and the tick runs.
TEST_F(Protocol, SignalWhileWaitingForTheNextLineKeepsTheConnection) {
    client cl(sock_path);
    constexpr int SIGNALS = 50;
    for (int i = 0; i < SIGNALS; ++i) {
        ASSERT_EQ(cl.ask("PING\n"), PONG) << "closed after " << i << " signals";
        daemon.signal(SIGALRM);
    }
    EXPECT_EQ(cl.ask("PING\n"), PONG) << "closed after the last signal";
    const std::string resolved = event_text(log_event::AGENTS_RESOLVED, size_t{3});
    EXPECT_GE(count_lines(log(), resolved), 2) << "no tick came of the signals";
}

// A request line must be whole within the stall bound of the daemon waiting for it; the bound
// is per line, not per connection, so a slow but steady client keeps its connection. The waits
// are the client's pace, on purpose: each within the bound, both together beyond it.
TEST_F(Protocol, SlowButSteadyClientIsServed) {
    const auto pace = STALL_BOUND * 6 / 10;
    client cl(sock_path);
    cl.send("PI");
    std::this_thread::sleep_for(pace);
    cl.send("NG\n");
    EXPECT_EQ(cl.read_lines(1), PONG);
    std::this_thread::sleep_for(pace);
    EXPECT_EQ(cl.ask("PING\n"), PONG);
    EXPECT_EQ(count_events(log(), log_event::STALLED), 0);
}

// The bound on a line runs from its first byte, however its pieces are spread: pieces that keep
// coming do not renew it. A connection idle between lines is no stall, however long it waits
// before the first piece.
TEST_F(Protocol, LineInPiecesIsBoundFromItsFirstByte) {
    struct piece {
        std::chrono::milliseconds at; // after the reply to the line before
        const char* bytes;
    };
    struct pieces_case {
        const char* name;
        std::vector<piece> pieces;
    };
    const std::vector<pieces_case> cases = {
        {"a byte every three tenths of the bound",
         {{0ms, "P"}, {STALL_BOUND * 3 / 10, "I"}, {STALL_BOUND * 6 / 10, "N"}}},
        {"the first piece after eight tenths of the bound", {{STALL_BOUND * 8 / 10, "PI"}}},
    };
    int stalls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client cl(sock_path);
        EXPECT_EQ(cl.ask("PING\n"), PONG); // the connection is now idle
        auto since = steady::now();
        for (const piece& p : c.pieces) {
            std::this_thread::sleep_until(since + p.at);
            cl.send(p.bytes);
        }
        auto first_byte = since + c.pieces.front().at;
        EXPECT_TRUE(cl.closed_by_daemon(STALL_BOUND + 5s)) << "the line was not cut at the bound";
        auto took = steady::now() - first_byte;
        EXPECT_GE(took, STALL_BOUND - STALL_BOUND_SLACK) << "cut off early";
        EXPECT_LT(took, STALL_BOUND + 2 * STALL_BOUND_SLACK) << "the bound was renewed";
        EXPECT_EQ(count_events(log(), log_event::STALLED), ++stalls);
    }
}

// A client that never finishes its line is closed after the bound; a client that connects
// meanwhile is served at once, and the idle ticks go on.
TEST_F(Protocol, PartialLineStallsWhileTheNextClientIsServed) {
    client stalled(sock_path);
    EXPECT_EQ(stalled.ask("PING\n"), PONG);
    stalled.send("PI");
    auto since = steady::now();
    client waiting(sock_path);
    EXPECT_EQ(waiting.ask("PING\n"), PONG);
    EXPECT_EQ(count_events(log(), log_event::STALLED), 0) << "served only after the stall";
    EXPECT_EQ(stalled.read_to_end(STALL_BOUND + 5s), "") << "the stalled client was not closed";
    EXPECT_GE(steady::now() - since, STALL_BOUND - STALL_BOUND_SLACK)
        << "the stalled client was cut off early";
    EXPECT_EQ(count_events(log(), log_event::STALLED), 1);
    EXPECT_EQ(waiting.ask("PING\n"), PONG) << "the idle connection was closed";
    const std::string resolved = event_text(log_event::AGENTS_RESOLVED, size_t{3});
    EXPECT_GE(count_lines(log(), resolved), 2) << "no tick while the line stalled";
}

// A client that floods requests and never reads its replies fills the socket buffers; it alone
// waits: a client that connects meanwhile is served at once, and the reply the flooder does not
// take within the bound closes it.
TEST_F(Protocol, ClientThatNeverReadsIsClosedAsStalled) {
    client flooder(sock_path);
    EXPECT_EQ(flooder.ask("PING\n"), PONG);
    const std::string flood = repeat("PING\n", 300'000);
    std::atomic<bool> gave_up{false};
    // Sends without blocking, so that neither side of the test can deadlock: it stops when all is
    // sent, when the daemon has closed the connection, or after a generous time.
    std::thread sender([&] {
        std::string_view rest = flood;
        auto deadline = steady::now() + 40s;
        while (!rest.empty() && steady::now() < deadline) {
            ssize_t n = ::send(flooder.fd(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                rest.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd ready{flooder.fd(), POLLOUT, 0};
                poll(&ready, 1, 100);
            } else {
                gave_up = true; // the daemon closed the connection
                return;
            }
        }
    });
    auto since = steady::now();
    client waiting(sock_path);
    EXPECT_EQ(waiting.ask("PING\n"), PONG);
    EXPECT_FALSE(gave_up) << "served only once the flooder was closed";
    sender.join();
    EXPECT_GE(steady::now() - since, STALL_BOUND - STALL_BOUND_SLACK)
        << "the flooding client was cut off early";
    EXPECT_TRUE(gave_up) << "the daemon never closed the flooding connection";
    auto replies = flooder.read_to_end(10s);
    ASSERT_TRUE(replies.has_value()) << "the flooding connection is still open";
    EXPECT_LT(replies->size(), flood.size()) << "every request was answered";
    EXPECT_EQ(count_events(log(), log_event::STALLED), 1);
    EXPECT_EQ(waiting.ask("PING\n"), PONG);
}

// A shutdown signal while a client holds a partial line: the daemon does not wait out the
// line's bound; it closes the connection, not as stalled, and shuts down.
TEST_F(Protocol, ShutdownDoesNotWaitOutAStalledLine) {
    client stalled(sock_path);
    EXPECT_EQ(stalled.ask("PING\n"), PONG);
    stalled.send("PI");
    // Time for the daemon to take the piece, so that the signal finds it holding a partial line
    // (were it still waiting for the piece, it would end the same way).
    std::this_thread::sleep_for(200ms);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(stalled.read_to_end(), "");
    auto lines = messages();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(count_events(log(), log_event::STALLED), 0);
    EXPECT_EQ(lines.back(), event_text(log_event::SHUTTING_DOWN, size_t{0}));
    EXPECT_FALSE(std::filesystem::exists(sock_path));
}
