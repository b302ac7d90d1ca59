// The log's line format at its bounds: a message that fills the line exactly, one byte more,
// and far more, each written as one line that ends in its line feed and holds no NUL, cut at the
// same length whether it goes to the journal (its priority, no time stamp) or not; the time
// stamp, which follows the clock; and when the log's descriptor counts as the journal.

#include "log.h"

#include "byte_escape.h"

#include "log_capture.h"
#include "log_lines.h"
#include "wait_until.h"

#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
constexpr size_t PREFIX_LENGTH = sizeof "[HH:MM:SS] quelvarkd: " - 1;

std::string logged(const std::string& message, log_priority priority, bool journal) {
    daemon_log log;
    log.to_journal = journal;
    log_capture err(log);
    log_line(log, priority, "%s", message.c_str());
    return err.finish();
}

TEST(LogLine, LongMessagesAreCutToTheLineButKeepTheirLineEnd) {
    const size_t fits = LOG_LINE_MAX - PREFIX_LENGTH - 1; // the longest message kept whole
    struct Case {
        size_t message_length;
        size_t kept;
    };
    for (bool journal : {false, true}) {
        for (const Case& c :
             {Case{0, 0}, Case{5, 5}, Case{fits, fits}, Case{fits + 1, fits}, Case{3000, fits}}) {
            SCOPED_TRACE(testing::Message() << c.message_length << (journal ? " journal" : ""));
            std::string message(c.message_length, 'm');
            std::string line = logged(message, log_priority::warning, journal);
            EXPECT_LE(line.size(), LOG_LINE_MAX);
            ASSERT_EQ(line.back(), '\n');
            EXPECT_EQ(line.find('\0'), std::string::npos);
            line.pop_back();
            // The journal's line is the priority and the message, cut where a stamped line cuts
            // it; elsewhere the stamp leads.
            if (journal) {
                EXPECT_EQ(line, "<4>" + message.substr(0, c.kept));
            } else {
                ASSERT_EQ(line.size(), PREFIX_LENGTH + c.kept);
                EXPECT_EQ(stamped_message(line), message.substr(0, c.kept));
            }
        }
    }
}

// Each priority as journald reads it: "<N>" with syslog's number, then the message alone, which
// elsewhere follows the time stamp and name.
TEST(LogLine, JournalLineIsPriorityAndMessage) {
    const std::pair<log_priority, std::string> cases[] = {
        {log_priority::error, "<3>"}, {log_priority::warning, "<4>"}, {log_priority::info, "<6>"}};
    for (const auto& [priority, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(logged("message", priority, true), shown + "message\n");
        std::string elsewhere = logged("message", priority, false);
        ASSERT_EQ(elsewhere.back(), '\n');
        EXPECT_EQ(stamped_message(std::string_view(elsewhere).substr(0, elsewhere.size() - 1)),
                  "message");
    }
}

// An action done and who asked for it: two lines in one write, each the journal's own line.
TEST(LogLine, DoneLinesUnderTheJournalAreUnstamped) {
    daemon_log log;
    log.to_journal = true;
    log_capture err(log);
    log_done(log, requester{1000, 4242}, log_event::MODE_SET, "gaming");
    EXPECT_EQ(err.finish(), "<6>" + event_text(log_event::MODE_SET, "gaming") + "\n<6>" +
                                asked_by_event(1000, 4242) + "\n");
}

// The local time of `second` as a log line's stamp shows it.
std::string clock_text(time_t second) {
    struct tm local {};
    localtime_r(&second, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// The stamp is made once a second, from the clock: one stamp over two seconds shows each.
TEST(LogLine, StampIsTheSecondOfTheLine) {
    daemon_log log;
    time_t previous = -1;
    for (int line = 0; line < 2; ++line) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(wait_until([&] { return time(nullptr) != previous; }));
        // The clock may turn during the call: the stamp is of the second before it or after.
        std::string before = clock_text(time(nullptr));
        log_capture err(log);
        log_line(log, log_priority::info, "line %d", line);
        std::string after = clock_text(previous = time(nullptr));
        std::string logged = err.finish();
        ASSERT_GE(logged.size(), PREFIX_LENGTH);
        std::string shown = logged.substr(1, before.size());
        EXPECT_TRUE(shown == before || shown == after) << logged << "at " << before;
    }
}

// A start-up refusal is printed whole, however long the directory it names, after its priority
// where the journal reads it.
TEST(LogLine, RefusalIsPrintedWhole) {
    std::string text = "quelvarkd: too long: " + std::string(3000, 'd') + "\n";
    for (bool journal : {false, true}) {
        daemon_log log;
        log.to_journal = journal;
        log_capture err(log);
        log_unstamped(log, log_priority::error, "%s", text.c_str());
        EXPECT_EQ(err.finish(), (journal ? "<3>" : "") + text);
    }
}

TEST(JournalStream, ParsesDeviceAndInode) {
    struct Case {
        const char* text;
        std::optional<std::pair<unsigned long long, unsigned long long>> id;
    };
    const Case cases[] = {
        {"8:12345", std::pair{8ull, 12345ull}},
        {"0:0", std::pair{0ull, 0ull}},
        {"18446744073709551615:1", std::pair{18446744073709551615ull, 1ull}},
        {"18446744073709551616:1", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
        {"8:", std::nullopt},
        {":5", std::nullopt},
        {"8:12x", std::nullopt},
        {"8:1:2", std::nullopt},
        {"-1:2", std::nullopt},
        {" 8:2", std::nullopt},
        {"8", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<journal_stream_id> id = parse_journal_stream(c.text);
        ASSERT_EQ(id.has_value(), c.id.has_value());
        if (id) {
            EXPECT_EQ(std::pair(id->device, id->inode), *c.id);
        }
    }
}

// Only the very file the log writes to counts: a stream systemd set up for the service and then
// replaced (a redirection, a program the service ran) keeps the lines as they are elsewhere, and
// another descriptor is not the stream for being named.
TEST(JournalStream, MatchesOnlyTheLogsOwnDescriptor) {
    daemon_log log;
    log_capture err(log);
    struct stat st {};
    ASSERT_EQ(fstat(err.fd(), &st), 0);
    auto named = [](dev_t device, ino_t inode) {
        return std::to_string(device) + ":" + std::to_string(inode);
    };
    const std::string own = named(st.st_dev, st.st_ino);
    EXPECT_TRUE(is_journal_stream(log.fd, own.c_str()));
    EXPECT_FALSE(is_journal_stream(log.fd, named(st.st_dev, st.st_ino + 1).c_str()));
    EXPECT_FALSE(is_journal_stream(log.fd, named(st.st_dev + 1, st.st_ino).c_str()));
    EXPECT_FALSE(is_journal_stream(log.fd, nullptr));
    EXPECT_FALSE(is_journal_stream(log.fd, "journal"));
    EXPECT_FALSE(is_journal_stream(STDERR_FILENO, own.c_str()));
    EXPECT_FALSE(is_journal_stream(-1, own.c_str()));
    err.finish();
}

// Text from a client or the kernel reaches the log with every byte outside printable ASCII as
// \xHH: terminal escapes, line breaks and invalid UTF-8 alike; printable text as it is.
TEST(EscapeForLog, BytesOutsidePrintableAsciiAreShownAsHex) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes, shown;
    };
    const std::vector<Case> cases = {
        {"MODE gaming", "MODE gaming"},
        {"", ""},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"a\x1b[1A\x1b[2Kb", "a\\x1b[1A\\x1b[2Kb"},
        {"x\r\n[05:00:00] quelvarkd: mode -> gaming",
         "x\\x0d\\x0a[05:00:00] quelvarkd: mode -> gaming"},
        {"\b\v\f\x7f\xff", "\\x08\\x0b\\x0c\\x7f\\xff"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"nul\0inside"s, "nul\\x00inside"},
        {"back\\slash ~ ", "back\\slash ~ "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(std::string(escape_for_log(c.bytes).text), c.shown);
    }
    // As much as a line holds, never half an escape.
    const std::string shown = escape_for_log(std::string(LOG_LINE_MAX, '\x01')).text;
    EXPECT_EQ(shown.size() % ESCAPED_BYTE_MAX, 0u);
    EXPECT_GE(shown.size(), LOG_LINE_MAX - ESCAPED_BYTE_MAX);
}
} // namespace
