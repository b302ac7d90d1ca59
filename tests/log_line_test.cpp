// The log's line format at its bounds: a message that fills the line exactly, one byte more,
// and far more, each written as one line that ends in its line feed and holds no NUL.

#include "log_line.h"

#include "log_lines.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <string>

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

// A start-up refusal is printed whole, however long the directory it names.
TEST(LogLine, RefusalIsPrintedWhole) {
    std::string text = "quelvarkd: too long: " + std::string(3000, 'd') + "\n";
    StderrCapture err;
    log_refusal("%s", text.c_str());
    EXPECT_EQ(err.finish(), text);
}
} // namespace
