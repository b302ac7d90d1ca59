// libquelvark without the daemon: what it makes of each reply line, of a whole STATUS reply and
// of a PENDING list (pure), where it finds the socket, and its reading of replies that no daemon
// sends, from a scripted stand-in on a socket of its own.

#include "child_process.h"
#include "commands.h"
#include "kernel.h"
#include "pending.h"
#include "quelvark.h"
#include "reply_reading.h"
#include "status_text.h"
#include "temp_dir.h"
#include "test_sockets.h"
#include "wait_until.h"
#include "wire_protocol.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace libquelvark;

// The header's limits are the daemon's (those of src/protocol are checked where the library
// is built).
static_assert(QUELVARK_PENDING_MAX == QUEUE_LEN);
static_assert(QUELVARK_ACTION_MAX == ACTION_TEXT_MAX);
static_assert(QUELVARK_REPLY_MAX == STATUS_REPLY_MAX);

namespace {
std::string formatted(const char* format, const char* word) {
    char line[256];
    snprintf(line, sizeof line, format, word);
    return std::string(reply_line(line));
}

std::string unreachable_reply(size_t queued) {
    char line[256];
    snprintf(line, sizeof line, STATUS_UNREACHABLE_REPLY, queued);
    return std::string(reply_line(line));
}
} // namespace

TEST(LibReplyLine, EachReplyOfTheProtocolHasItsResult) {
    struct reply_case {
        std::string line;
        quelvark_result result;
    };
    const std::vector<reply_case> cases{
        {std::string(reply_line(OK_REPLY)), QUELVARK_OK},
        {std::string(reply_line(PONG_REPLY)), QUELVARK_OK},
        {std::string(reply_line(QUEUED_REPLY)), QUELVARK_QUEUED},
        {std::string(reply_line(UNKNOWN_COMMAND_REPLY)), QUELVARK_ERR_UNKNOWN_COMMAND},
        {std::string(reply_line(TAG_USAGE_REPLY)), QUELVARK_ERR_BAD_ARGS},
        {std::string(reply_line(UNTAG_USAGE_REPLY)), QUELVARK_ERR_BAD_ARGS},
        {std::string(reply_line(MODE_USAGE_REPLY)), QUELVARK_ERR_BAD_ARGS},
        {formatted(UNKNOWN_AGENT_REPLY, "nobody"), QUELVARK_ERR_UNKNOWN_AGENT},
        {formatted(UNKNOWN_AGENT_REPLY, "it's"), QUELVARK_ERR_UNKNOWN_AGENT},
        {formatted(UNKNOWN_AGENT_REPLY, ""), QUELVARK_ERR_UNKNOWN_AGENT},
        {formatted(UNKNOWN_MODE_REPLY, "turbo"), QUELVARK_ERR_UNKNOWN_MODE},
        {std::string(reply_line(KERNEL_REFUSED_REPLY)), QUELVARK_ERR_KERNEL_REFUSED},
        {unreachable_reply(3), QUELVARK_ERR_KERNEL_UNREACHABLE},
        {std::string(reply_line(PERMISSION_DENIED_REPLY)), QUELVARK_ERR_PERMISSION_DENIED},
        {std::string(reply_line(PID_NAMESPACE_REPLY)), QUELVARK_ERR_PID_NAMESPACE_DIFFERS},
        {std::string(reply_line(NO_SUCH_PROCESS_REPLY)), QUELVARK_ERR_NO_SUCH_PROCESS},
        {std::string(reply_line(BAD_DESCRIPTOR_REPLY)), QUELVARK_ERR_BAD_DESCRIPTOR},
        {std::string(reply_line(QUEUE_FULL_REPLY)), QUELVARK_ERR_QUEUE_FULL},
        // Replies that no daemon of this version sends.
        {"OK done", QUELVARK_OK},
        {"ERR", QUELVARK_ERR_OTHER},
        {"ERR something new", QUELVARK_ERR_OTHER},
        {"ERR unknown agent", QUELVARK_ERR_OTHER},
        {"ERR kernel refused!", QUELVARK_ERR_OTHER},
        {"OKAY", QUELVARK_MALFORMED_REPLY},
        {"ERROR", QUELVARK_MALFORMED_REPLY},
        {"PONG ", QUELVARK_MALFORMED_REPLY},
        {"ok", QUELVARK_MALFORMED_REPLY},
        {"", QUELVARK_MALFORMED_REPLY},
        {std::string("OK\0ERR", 6), QUELVARK_MALFORMED_REPLY},
        {"OK\n", QUELVARK_MALFORMED_REPLY}, // a line is given without its line feed
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(reply_line_result(c.line), c.result);
        EXPECT_EQ(quelvark_reply_result(c.line.data(), c.line.size()), c.result);
        EXPECT_EQ(quelvark_is_refusal(c.result) != 0,
                  c.line.starts_with("ERR") && c.result != QUELVARK_MALFORMED_REPLY);
    }
    // No line at all is no reply, but a caller's mistake.
    EXPECT_EQ(quelvark_reply_result(nullptr, 0), QUELVARK_INVALID_ARGUMENT);
    EXPECT_EQ(quelvark_reply_result(nullptr, 2), QUELVARK_INVALID_ARGUMENT);
}

TEST(LibReplyLine, QueuedCountIsReadFromTheUnreachableStatusReply) {
    struct count_case {
        std::string line;
        std::optional<size_t> queued; // nullopt: not the unreachable reply
    };
    const std::vector<count_case> cases{
        {"ERR kernel unreachable (split-brain, 0 queued)", 0},
        {"ERR kernel unreachable (split-brain, 64 queued)", 64},
        {"ERR kernel unreachable (split-brain,  queued)", std::nullopt},
        {"ERR kernel unreachable (split-brain, -1 queued)", std::nullopt},
        {"ERR kernel unreachable (split-brain, 6x queued)", std::nullopt},
        {"ERR kernel unreachable (split-brain, 99999999999999999999999 queued)", std::nullopt},
        {"ERR kernel unreachable (split-brain, 3 queued)\n", std::nullopt},
        {"ERR unknown command", std::nullopt},
        {"", std::nullopt},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.line);
        size_t queued = 12345;
        quelvark_result result = reply_line_result(c.line, &queued);
        EXPECT_EQ(result == QUELVARK_ERR_KERNEL_UNREACHABLE, c.queued.has_value());
        EXPECT_EQ(queued, c.queued.value_or(12345));
    }
}

TEST(LibStatusReply, StatusTextIsWhatLiesBetweenOkAndEnd) {
    struct status_case {
        std::string reply;
        std::optional<std::string> text;
    };
    const std::vector<status_case> cases{
        {"OK\n1 a role=b\nEND\n", "1 a role=b"},
        {"OK\n1 a role=b\n\nEND\n", "1 a role=b\n"}, // a text ending in a line feed
        {"OK\n\nEND\n", ""},
        {"OK\nx\nEND\ny\nEND\n", "x\nEND\ny"}, // an END line inside the text
        {"ERR kernel unreachable (split-brain, 0 queued)\n", std::nullopt},
        {"OK\nEND\n", std::nullopt},
        {"OK\n1 a role=b\n", std::nullopt}, // cut short
        {"OK\n1 a role=b\nEND", std::nullopt},
        {"", std::nullopt},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::optional<std::string_view> text = whole_status_text(c.reply);
        ASSERT_EQ(text.has_value(), c.text.has_value());
        if (text) {
            EXPECT_EQ(*text, *c.text);
        }
    }
}

TEST(LibPendingLine, SecondsABlankAndAnAction) {
    const std::string longest_action(QUELVARK_ACTION_MAX, 'a');
    struct line_case {
        std::string line;
        std::optional<int64_t> seconds; // nullopt: not a line of the list
        std::string action;
    };
    const std::vector<line_case> cases{
        {"75 TAG 812 mira", 75, "TAG 812 mira"},
        {"0 MODE gaming", 0, "MODE gaming"},
        {"9223372036854775807 TAG 9 a\\xff\"b", INT64_MAX, "TAG 9 a\\xff\"b"},
        {"3  UNTAG 7", 3, " UNTAG 7"}, // the action is all after the first blank
        {"1 " + longest_action, 1, longest_action},
        {"1 " + longest_action + "a", std::nullopt, ""},
        {"UNTAG 7", std::nullopt, ""},    // no age
        {"3UNTAG 7", std::nullopt, ""},   // no blank after it
        {"-3 UNTAG 7", std::nullopt, ""}, // not an age
        {"+3 UNTAG 7", std::nullopt, ""},
        {"3 ", std::nullopt, ""}, // no action
        {"9223372036854775808 UNTAG 7", std::nullopt, ""},
        {std::string("3 UNTAG\0 7", 10), std::nullopt, ""},
        {"END", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.line);
        quelvark_pending_action action{-1, "untouched"};
        ASSERT_EQ(read_pending_line(c.line, action), c.seconds.has_value());
        EXPECT_EQ(action.seconds, c.seconds.value_or(-1));
        EXPECT_EQ(std::string(action.action), c.seconds ? c.action : "untouched");
    }
}

// A word goes on a request line only when the daemon would read it whole, as it was given.
TEST(LibWords, OnlyWordsTheDaemonReadsWholeAreSent) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"mira", true},
        {"", true}, // the daemon answers bad args
        {std::string(WORD_MAX, 'a'), true},
        {std::string(WORD_MAX + 1, 'a'), false},
        {"mi ra", false},
        {"mi\tra", false},
        {"mi\vra", false},
        {"mi\fra", false},
        {"mira\r", false},
        {"mira\nMODE gaming", false},
        {"caf\xc3\xa9\x01", true}, // other bytes are the agent's
    };
    for (const auto& [word, sent] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(sends_as_one_word(word), sent);
    }
}

TEST(LibSocketPath, TheArgumentThenTheEnvironmentThenTheDefault) {
    const char* saved = getenv("QUELVARK_SOCK");
    const std::optional<std::string> kept =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    struct path_case {
        const char* path;
        std::optional<std::string> env; // nullopt: unset
        std::string chosen;
    };
    const std::vector<path_case> cases{
        {"/run/a.sock", "/run/b.sock", "/run/a.sock"},
        {"", "/run/b.sock", ""}, // an empty path is the caller's: no socket there
        {nullptr, "/run/b.sock", "/run/b.sock"},
        {nullptr, "", DEFAULT_SOCK_PATH}, // empty counts as unset
        {nullptr, std::nullopt, DEFAULT_SOCK_PATH},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.chosen);
        if (c.env)
            setenv("QUELVARK_SOCK", c.env->c_str(), 1);
        else
            unsetenv("QUELVARK_SOCK");
        EXPECT_EQ(std::string(quelvark_socket_path(c.path)), c.chosen);
    }
    if (kept)
        setenv("QUELVARK_SOCK", kept->c_str(), 1);
    else
        unsetenv("QUELVARK_SOCK");
}

// Each result has words of its own, which a caller may print.
TEST(LibResultName, EveryResultIsNamedAndNoTwoAlike) {
    std::set<std::string> names;
    for (int result = QUELVARK_OK; result <= QUELVARK_INVALID_ARGUMENT; ++result) {
        std::string name = quelvark_result_name(static_cast<quelvark_result>(result));
        EXPECT_NE(name, quelvark_result_name(static_cast<quelvark_result>(-1))) << result;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

namespace {
// A stand-in for the daemon on a socket of its own, for replies that no daemon sends: it
// answers the opening PING with `greeting` (and closes there when that holds no whole line),
// then reads one request line and sends `reply` as it is, and closes the connection. Every wait
// is bounded, so it never outlives its test.
class scripted_daemon {
  public:
    scripted_daemon(const std::string& path, std::string greeting, std::string reply)
        : listener_(listening_unix_socket(path, 1)) {
        EXPECT_GE(listener_, 0) << strerror(errno);
        server_ = std::thread([this, greeting = std::move(greeting), reply = std::move(reply)] {
            serve(greeting, reply);
        });
    }
    ~scripted_daemon() {
        server_.join();
        close(listener_);
    }
    // The request line it got, once it has served.
    std::string request() {
        server_.join();
        server_ = std::thread([] {});
        return request_;
    }

  private:
    // Reads up to and including the next line feed, within the bound.
    static std::string read_line(int fd) {
        std::string line;
        char c = 0;
        while (line.empty() || line.back() != '\n') {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(SETTLE_BOUND.count())) != 1) break;
            if (recv(fd, &c, 1, 0) != 1) break;
            line += c;
        }
        return line;
    }
    void serve(const std::string& greeting, const std::string& reply) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(SETTLE_BOUND.count())) != 1) return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        if (read_line(fd) == "PING\n") {
            send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            if (!greeting.ends_with('\n')) {
                close(fd);
                return;
            }
            request_ = read_line(fd);
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        close(fd);
    }

    int listener_;
    std::string request_;
    std::thread server_;
};

} // namespace

// What no daemon sends: the greeting is not PONG, a reply of no form of the protocol, a
// refusal this library does not know, a line longer than any reply.
TEST(LibScripted, RepliesOfNoFormOfTheProtocol) {
    TempDir dir("quelvark-lib");
    const std::string too_long(QUELVARK_REPLY_MAX + 1, 'x');
    struct scripted_case {
        const char* what;
        std::string greeting, reply;
        quelvark_result open, request; // the request: MODE gaming, when opened
        int error;
        const char* reply_line; // nullptr: no reply line
    };
    const std::vector<scripted_case> cases{
        {"the greeting is not PONG", "HELLO\n", "", QUELVARK_MALFORMED_REPLY, QUELVARK_OK, 0,
         "HELLO"},
        {"the greeting is a refusal", "ERR busy\n", "", QUELVARK_ERR_OTHER, QUELVARK_OK, 0,
         "ERR busy"},
        {"the greeting never ends", "PO", "", QUELVARK_CONNECTION_FAILED, QUELVARK_OK, 0, nullptr},
        {"a reply of no form", "PONG\n", "YES\n", QUELVARK_OK, QUELVARK_MALFORMED_REPLY, 0, "YES"},
        {"a refusal this library does not know", "PONG\n", "ERR later\n", QUELVARK_OK,
         QUELVARK_ERR_OTHER, 0, "ERR later"},
        {"a line longer than any reply", "PONG\n", too_long + "\n", QUELVARK_OK,
         QUELVARK_MALFORMED_REPLY, EMSGSIZE, nullptr},
        {"closed without a reply", "PONG\n", "", QUELVARK_OK, QUELVARK_CONNECTION_FAILED, 0,
         nullptr},
    };
    const size_t held = open_descriptors(getpid());
    for (const scripted_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("scripted.sock");
        unlink(path.c_str());
        scripted_daemon daemon(path, c.greeting, c.reply);
        quelvark_conn conn;
        quelvark_result opened = quelvark_open(&conn, path.c_str(), LIBRARY_TIMEOUT_MS);
        EXPECT_EQ(opened, c.open) << quelvark_result_name(opened);
        quelvark_result result = opened;
        if (opened == QUELVARK_OK) {
            result = quelvark_mode(&conn, "gaming");
            EXPECT_EQ(result, c.request) << quelvark_result_name(result);
            EXPECT_EQ(daemon.request(), "MODE gaming\n");
        }
        EXPECT_EQ(quelvark_errno(&conn), c.error);
        const char* reply = quelvark_reply(&conn);
        EXPECT_EQ(reply ? std::optional<std::string>(reply) : std::nullopt,
                  c.reply_line ? std::optional<std::string>(c.reply_line) : std::nullopt);
        if (result != QUELVARK_OK && !quelvark_is_refusal(result)) {
            EXPECT_EQ(quelvark_failed_step(&conn), QUELVARK_STEP_RECEIVE);
        }
        quelvark_close(&conn);
    }
    EXPECT_EQ(open_descriptors(getpid()), held) << "a descriptor was left open";
}

// What a call sends is the line it names, to the limits: a negative pid goes out as it is for
// the daemon to refuse, and a raw line of the longest length a request may have is sent whole.
// A line one byte longer is refused before anything is sent; the PING after it is then the
// first line the daemon sees.
TEST(LibScripted, RequestsGoOutAsTheLinesTheyName) {
    TempDir dir("quelvark-lib");
    using call = std::function<quelvark_result(quelvark_conn*)>;
    const std::string longest(REQUEST_LINE_MAX, 'P');
    struct request_case {
        const char* what;
        call request;
        quelvark_result result;
        std::string sent;
    };
    const std::vector<request_case> cases{
        {"TAG of pid -1", [](quelvark_conn* c) { return quelvark_tag(c, -1, "mira"); },
         QUELVARK_ERR_BAD_ARGS, "TAG -1 mira\n"},
        {"TAG of the lowest pid",
         [](quelvark_conn* c) { return quelvark_tag(c, INT32_MIN, "mira"); }, QUELVARK_ERR_BAD_ARGS,
         "TAG -2147483648 mira\n"},
        {"UNTAG of pid -1", [](quelvark_conn* c) { return quelvark_untag(c, -1); },
         QUELVARK_ERR_BAD_ARGS, "UNTAG -1\n"},
        {"TAG of the highest pid",
         [](quelvark_conn* c) { return quelvark_tag(c, INT32_MAX, "mira"); }, QUELVARK_ERR_BAD_ARGS,
         "TAG 2147483647 mira\n"},
        {"the longest line",
         [&](quelvark_conn* c) { return quelvark_request(c, longest.c_str(), -1); },
         QUELVARK_ERR_BAD_ARGS, longest + "\n"},
        {"a line one byte longer",
         [&](quelvark_conn* c) {
             const std::string too_long = longest + "P";
             quelvark_result refused = quelvark_request(c, too_long.c_str(), -1);
             EXPECT_EQ(quelvark_ping(c), QUELVARK_ERR_BAD_ARGS);
             return refused;
         },
         QUELVARK_INVALID_ARGUMENT, "PING\n"},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("scripted.sock");
        unlink(path.c_str());
        // Whatever it is sent, the stand-in answers as the daemon answers a TAG it cannot read.
        scripted_daemon daemon(path, "PONG\n", "ERR bad args (want: TAG <pid> <agent>)\n");
        quelvark_conn conn;
        ASSERT_EQ(quelvark_open(&conn, path.c_str(), LIBRARY_TIMEOUT_MS), QUELVARK_OK);
        EXPECT_EQ(c.request(&conn), c.result);
        EXPECT_EQ(daemon.request(), c.sent);
        quelvark_close(&conn);
    }
}

// The PENDING list is read to its first END line; anything else is no list.
TEST(LibScripted, PendingListsAsTheyCome) {
    TempDir dir("quelvark-lib");
    using entries = std::vector<std::pair<int64_t, std::string>>;
    struct reply_case {
        std::string reply;
        quelvark_result result;
        entries listed; // when OK
    };
    const std::vector<reply_case> cases{
        {"OK\nEND\n", QUELVARK_OK, {}},
        {"OK\n75 TAG 812 mira\n0 MODE gaming\nEND\n",
         QUELVARK_OK,
         {{75, "TAG 812 mira"}, {0, "MODE gaming"}}},
        {"OK\n9223372036854775807 TAG 9 a\\xff\"b\nEND\n",
         QUELVARK_OK,
         {{INT64_MAX, "TAG 9 a\\xff\"b"}}},
        {"OK\nEND\nEND\n", QUELVARK_OK, {}}, // the first END line ends the list
        {"ERR unknown command\n", QUELVARK_ERR_UNKNOWN_COMMAND, {}},
        {"OK\n", QUELVARK_CONNECTION_FAILED, {}},
        {"OK\n3 UNTAG 7\n", QUELVARK_CONNECTION_FAILED, {}}, // cut short
        {"OK\n3 UNTAG 7\nEND", QUELVARK_CONNECTION_FAILED, {}},
        {"OK\nUNTAG 7\nEND\n", QUELVARK_MALFORMED_REPLY, {}}, // no age
        {"OK\n3UNTAG 7\nEND\n", QUELVARK_MALFORMED_REPLY, {}},
        {"OK\n-3 UNTAG 7\nEND\n", QUELVARK_MALFORMED_REPLY, {}},
        {"OK\n3 \nEND\n", QUELVARK_MALFORMED_REPLY, {}},
        {"OK\n9223372036854775808 UNTAG 7\nEND\n", QUELVARK_MALFORMED_REPLY, {}},
        {"OK done\nEND\n", QUELVARK_MALFORMED_REPLY, {}},
        {"", QUELVARK_CONNECTION_FAILED, {}},
    };
    // A full queue's list is read whole; one line more is no list the daemon sends.
    std::string full = "OK\n";
    entries full_listed;
    for (int i = 0; i < QUELVARK_PENDING_MAX; ++i) {
        full += std::to_string(i) + " UNTAG " + std::to_string(100 + i) + "\n";
        full_listed.emplace_back(i, "UNTAG " + std::to_string(100 + i));
    }
    const std::vector<reply_case> longer{
        {full + "END\n", QUELVARK_OK, full_listed},
        {full + "1 MODE phone\nEND\n", QUELVARK_MALFORMED_REPLY, {}},
    };
    for (const std::vector<reply_case>* table : {&cases, &longer}) {
        for (const reply_case& c : *table) {
            SCOPED_TRACE(c.reply.substr(0, 80));
            const std::string path = dir.file("scripted.sock");
            unlink(path.c_str());
            scripted_daemon daemon(path, "PONG\n", c.reply);
            quelvark_conn conn;
            ASSERT_EQ(quelvark_open(&conn, path.c_str(), LIBRARY_TIMEOUT_MS), QUELVARK_OK);
            quelvark_pending_action actions[QUELVARK_PENDING_MAX];
            size_t count = 0;
            EXPECT_EQ(quelvark_pending(&conn, actions, QUELVARK_PENDING_MAX, &count), c.result);
            EXPECT_EQ(daemon.request(), "PENDING\n");
            if (c.result == QUELVARK_OK) {
                entries got;
                for (size_t i = 0; i < count; ++i)
                    got.emplace_back(actions[i].seconds, actions[i].action);
                EXPECT_EQ(got, c.listed);
            }
            quelvark_close(&conn);
        }
    }
}

// A STATUS reply of no form of the protocol is given to the caller as it came.
TEST(LibScripted, StatusRepliesAsTheyCome) {
    TempDir dir("quelvark-lib");
    struct reply_case {
        std::string reply;
        quelvark_result result;
        std::string text;       // the caller's buffer afterwards
        const char* first_line; // quelvark_reply
    };
    // The longest reply read whole: a status text of the most bytes the kernel's can have.
    const std::string longest_text(QUELVARK_STATUS_TEXT_MAX, 'a');
    const std::string longest_reply = "OK\n" + longest_text + "\nEND\n";
    ASSERT_EQ(longest_reply.size(), size_t{QUELVARK_REPLY_MAX});
    const std::vector<reply_case> cases{
        {"OK\nmode: phone\nEND\n", QUELVARK_OK, "mode: phone", "OK"},
        {longest_reply, QUELVARK_OK, longest_text, "OK"},
        {"OK\n" + longest_text + "a\nEND\n", QUELVARK_MALFORMED_REPLY, "", nullptr},
        {"OK\nmode: phone", QUELVARK_MALFORMED_REPLY, "OK\nmode: phone", "OK"},
        {"ERR kernel unreachable (split-brain, 2 queued)\n", QUELVARK_ERR_KERNEL_UNREACHABLE, "",
         "ERR kernel unreachable (split-brain, 2 queued)"},
        {"ERR kernel unreachable (split-brain, 2 queued)", QUELVARK_ERR_KERNEL_UNREACHABLE, "",
         "ERR kernel unreachable (split-brain, 2 queued)"},
        {"STATUS?\nEND\n", QUELVARK_MALFORMED_REPLY, "STATUS?\nEND\n", "STATUS?"},
        {std::string(QUELVARK_REPLY_MAX + 1, 'x'), QUELVARK_MALFORMED_REPLY, "", nullptr},
        {"", QUELVARK_CONNECTION_FAILED, "", nullptr},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 80));
        const std::string path = dir.file("scripted.sock");
        unlink(path.c_str());
        scripted_daemon daemon(path, "PONG\n", c.reply);
        quelvark_conn conn;
        ASSERT_EQ(quelvark_open(&conn, path.c_str(), LIBRARY_TIMEOUT_MS), QUELVARK_OK);
        char text[QUELVARK_REPLY_MAX + 1] = "";
        size_t queued = 0;
        EXPECT_EQ(quelvark_status(&conn, text, sizeof text, &queued), c.result);
        EXPECT_EQ(daemon.request(), "STATUS\n");
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(queued, c.result == QUELVARK_ERR_KERNEL_UNREACHABLE ? 2u : 0u);
        const char* reply = quelvark_reply(&conn);
        EXPECT_EQ(reply ? std::optional<std::string>(reply) : std::nullopt,
                  c.first_line ? std::optional<std::string>(c.first_line) : std::nullopt);
        quelvark_close(&conn);
    }
}

// A daemon busy with one client leaves the next in its listen backlog; once that is full a
// connect fails with EAGAIN at once. The library tries again until its timeout, so a client
// whose connect comes while the backlog is full is still served once there is room.
TEST(LibScripted, FullBacklogIsWaitedOutUntilTheTimeout) {
    TempDir dir("quelvark-lib");
    const std::string path = dir.file("busy.sock");
    int listener = listening_unix_socket(path, 0);
    ASSERT_GE(listener, 0) << strerror(errno);
    // Waiting connections until the next one is refused with EAGAIN: the backlog is full.
    std::optional<std::vector<int>> filled = fill_backlog(path);
    ASSERT_TRUE(filled) << "the backlog did not fill: " << strerror(errno);
    const std::vector<int>& waiting = *filled;

    std::atomic<bool> returned{false};
    quelvark_conn conn;
    quelvark_result opened = QUELVARK_INVALID_ARGUMENT;
    std::thread client([&] {
        opened = quelvark_open(&conn, path.c_str(), static_cast<int>(SETTLE_BOUND.count()));
        returned = true;
    });
    // It must not give up while the backlog stays full (a fixed wait, far inside its timeout,
    // which is long enough for a loaded machine to free the backlog and serve it).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned) << "quelvark_open gave up on a full backlog: "
                           << quelvark_result_name(opened);
    // Room again: the waiting connections are taken and closed, then the library's is served.
    for (int fd : waiting) {
        int taken = accept(listener, nullptr, nullptr);
        EXPECT_GE(taken, 0);
        if (taken >= 0) close(taken);
        close(fd);
    }
    pollfd ready{listener, POLLIN, 0};
    if (!returned && poll(&ready, 1, static_cast<int>(SETTLE_BOUND.count())) == 1) {
        int served = accept(listener, nullptr, nullptr);
        char ping[5] = {};
        pollfd line{served, POLLIN, 0};
        if (poll(&line, 1, static_cast<int>(SETTLE_BOUND.count())) == 1 &&
            recv(served, ping, sizeof ping, MSG_WAITALL) == 5 && std::string(ping, 5) == "PING\n")
            send(served, "PONG\n", 5, MSG_NOSIGNAL);
        client.join();
        close(served);
    } else {
        client.join();
    }
    EXPECT_EQ(opened, QUELVARK_OK) << quelvark_result_name(opened);
    quelvark_close(&conn);
    close(listener);
}

// quelvark_set_timeout bounds the calls after it, as quelvarkctl uses it to keep a whole
// conversation within one deadline; a timeout that is no timeout is refused and changes nothing.
TEST(LibScripted, SetTimeoutBoundsTheCallsAfterIt) {
    TempDir dir("quelvark-lib");
    const std::string path = dir.file("silent.sock");
    int listener = listening_unix_socket(path, 1);
    ASSERT_GE(listener, 0) << strerror(errno);
    // Answers the opening PING, then reads and answers nothing more until the client goes.
    std::thread server([listener] {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(SETTLE_BOUND.count())) != 1) return;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char ping[5] = {};
        pollfd line{fd, POLLIN, 0};
        if (poll(&line, 1, static_cast<int>(SETTLE_BOUND.count())) == 1 &&
            recv(fd, ping, sizeof ping, MSG_WAITALL) == 5)
            send(fd, "PONG\n", 5, MSG_NOSIGNAL);
        char rest[64];
        while (poll(&line, 1, static_cast<int>(SETTLE_BOUND.count())) == 1 &&
               recv(fd, rest, sizeof rest, 0) > 0) {
        }
        close(fd);
    });
    const int long_ms = static_cast<int>(SETTLE_BOUND.count()); // what the connection opens with
    quelvark_conn conn;
    ASSERT_EQ(quelvark_open(&conn, path.c_str(), long_ms), QUELVARK_OK);
    EXPECT_EQ(quelvark_set_timeout(nullptr, 100), QUELVARK_INVALID_ARGUMENT);
    EXPECT_EQ(quelvark_set_timeout(&conn, 0), QUELVARK_INVALID_ARGUMENT);
    EXPECT_EQ(quelvark_set_timeout(&conn, -1), QUELVARK_INVALID_ARGUMENT);
    EXPECT_EQ(conn.timeout_ms, long_ms);
    EXPECT_EQ(quelvark_set_timeout(&conn, 100), QUELVARK_OK);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(quelvark_mode(&conn, "gaming"), QUELVARK_TIMED_OUT);
    EXPECT_EQ(quelvark_failed_step(&conn), QUELVARK_STEP_RECEIVE);
    // Far less than the timeout it was opened with, which the call would otherwise wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, SETTLE_BOUND / 2);
    quelvark_close(&conn);
    server.join();
    close(listener);
}

// A whole reply as the protocol frames it: one line, PENDING's list up to END, STATUS's reply up
// to the END line that the PONG of the PING sent after it follows (an END inside the text does
// not end it), and what does not fit or is longer than any reply.
TEST(LibScripted, RequestTextReadsTheWholeReplyAsTheProtocolFramesIt) {
    TempDir dir("quelvark-lib");
    std::string longest_list;
    for (int i = 0; i <= QUELVARK_PENDING_MAX; ++i)
        longest_list += std::to_string(i) + " TAG 812 mira\n";
    struct text_case {
        const char* what;
        const char* request;
        std::string reply;
        size_t capacity;
        quelvark_result result;
        int error;
        std::string text;
    };
    const size_t room = 4096;
    const std::vector<text_case> cases{
        {"one line", "PING", "PONG\n", room, QUELVARK_OK, 0, "PONG\n"},
        {"a refusal", "MODE x", "ERR unknown mode 'x' (want phone|gaming)\n", room, QUELVARK_OK, 0,
         "ERR unknown mode 'x' (want phone|gaming)\n"},
        {"a pending list", "PENDING", "OK\n3 TAG 812 mira\nEND\n", room, QUELVARK_OK, 0,
         "OK\n3 TAG 812 mira\nEND\n"},
        {"a pending refusal", "PENDING", "ERR unknown command\n", room, QUELVARK_OK, 0,
         "ERR unknown command\n"},
        {"a status text with END inside", "STATUS", "OK\nx\nEND\ny\nEND\nPONG\n", room, QUELVARK_OK,
         0, "OK\nx\nEND\ny\nEND\n"},
        {"an unreachable kernel", "STATUS",
         "ERR kernel unreachable (split-brain, 2 queued)\nPONG\n", room, QUELVARK_OK, 0,
         "ERR kernel unreachable (split-brain, 2 queued)\n"},
        {"a buffer too small", "STATUS", "OK\nabc\nEND\nPONG\n", 6, QUELVARK_TRUNCATED, 0,
         "OK\nab"},
        {"a list longer than the daemon keeps", "PENDING", "OK\n" + longest_list + "END\n",
         (QUELVARK_PENDING_MAX + 2) * (QUELVARK_REPLY_MAX + 1), QUELVARK_MALFORMED_REPLY, EMSGSIZE,
         "OK\n" + longest_list},
        {"closed in the list", "PENDING", "OK\n3 TAG 812 mira\n", room, QUELVARK_CONNECTION_FAILED,
         0, "OK\n3 TAG 812 mira\n"},
    };
    const size_t held = open_descriptors(getpid());
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("scripted.sock");
        unlink(path.c_str());
        scripted_daemon daemon(path, "PONG\n", c.reply);
        quelvark_conn conn;
        ASSERT_EQ(quelvark_open(&conn, path.c_str(), LIBRARY_TIMEOUT_MS), QUELVARK_OK);
        std::string text(c.capacity, '\x7f');
        quelvark_result result = quelvark_request_text(&conn, c.request, text.data(), text.size());
        EXPECT_EQ(result, c.result) << quelvark_result_name(result);
        EXPECT_EQ(quelvark_errno(&conn), c.error);
        EXPECT_EQ(std::string(text.c_str()), c.text);
        EXPECT_EQ(daemon.request(), std::string(c.request) + "\n");
        quelvark_close(&conn);
    }
    EXPECT_EQ(open_descriptors(getpid()), held) << "a descriptor was left open";
}
