// The log's line format at its bounds: a message that fills the line exactly, one byte more,
// and far more, each written as one line that ends in its line feed and holds no NUL; and the
// time stamp, which follows the clock.

#include "log.h"

#include "byte_escape.h"

#include "log_lines.h"
#include "stderr_capture.h"
#include "wait_until.h"

#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
constexpr size_t PREFIX_LENGTH = sizeof "[HH:MM:SS] quelvarkd: " - 1;

std::string logged(const std::string& message) {
    log_stamp stamp;
    StderrCapture err;
    log_line(stamp, "%s", message.c_str());
    return err.finish();
}

TEST(LogLine, LongMessagesAreCutToTheLineButKeepTheirLineEnd) {
    const size_t fits = LOG_LINE_MAX - PREFIX_LENGTH - 1; // the longest message kept whole
    struct Case {
        size_t message_length;
        size_t kept;
    };
    for (const Case& c :
         {Case{0, 0}, Case{5, 5}, Case{fits, fits}, Case{fits + 1, fits}, Case{3000, fits}}) {
        SCOPED_TRACE(c.message_length);
        std::string message(c.message_length, 'm');
        std::string line = logged(message);
        ASSERT_EQ(line.size(), PREFIX_LENGTH + c.kept + 1);
        EXPECT_LE(line.size(), LOG_LINE_MAX);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\0'), std::string::npos);
        EXPECT_EQ(stamped_message(line.substr(0, line.size() - 1)), message.substr(0, c.kept));
    }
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
    log_stamp stamp;
    time_t previous = -1;
    for (int line = 0; line < 2; ++line) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(wait_until([&] { return time(nullptr) != previous; }));
        // The clock may turn during the call: the stamp is of the second before it or after.
        std::string before = clock_text(time(nullptr));
        StderrCapture err;
        log_line(stamp, "line %d", line);
        std::string after = clock_text(previous = time(nullptr));
        std::string logged = err.finish();
        ASSERT_GE(logged.size(), PREFIX_LENGTH);
        std::string shown = logged.substr(1, before.size());
        EXPECT_TRUE(shown == before || shown == after) << logged << "at " << before;
    }
}

// A start-up refusal is printed whole, however long the directory it names.
TEST(LogLine, RefusalIsPrintedWhole) {
    std::string text = "quelvarkd: too long: " + std::string(3000, 'd') + "\n";
    StderrCapture err;
    log_refusal("%s", text.c_str());
    EXPECT_EQ(err.finish(), text);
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
