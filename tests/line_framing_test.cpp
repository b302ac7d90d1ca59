/*
 * Checks how a byte stream is cut into request lines, first each step by itself and then both
 * together. next_line_length says how many leading bytes form the next line, and request_text
 * strips such a line down to its request. The frame helper alternates the two until the length is
 * 0, so the last test covers what carries over from one line to the next.
 */
#include "line_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(NextLineLength, FindsTheNextLine) {
    // The lengths sit around the 1023-byte cap, which counts the LF: 1022 bytes and LF just fit,
    // while 1023 bytes fill a line and leave their LF pending.
    const std::string a1022(1022, 'a'), a1023(1023, 'a'), a2000(2000, 'a');
    struct Case {
        const char* what;
        std::string pending;
        bool at_end;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"LF", "PING\n", false, 5},
        {"CRLF", "PING\r\n", false, 6},
        {"first of two lines", "PING\nQUIT\n", false, 5},
        {"LF alone", "\n", false, 1},
        {"no LF yet", "PING", false, 0},
        {"nothing pending", "", false, 0},
        {"rest at end of stream", "PING", true, 4},
        {"nothing at end of stream", "", true, 0},
        {"LF still preferred at end of stream", "PING\nQU", true, 5},
        {"1022 bytes and LF", a1022 + "\n", false, 1023},
        {"1023 bytes before LF", a1023 + "\n", false, 1023},
        {"1023 bytes without LF", a1023, false, 1023},
        {"2000 bytes without LF", a2000, false, 1023},
        {"2000 bytes at end of stream", a2000, true, 1023},
        {"NUL and CR do not end a line", "P\0I\rNG\n"s, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_line_length(c.pending, c.at_end), c.expected);
    }
}

TEST(RequestText, EndsAtFirstCrLfOrNul) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // A CR or NUL ends the text although it does not end the line, so "PING\rjunk\n" is one line
    // whose "junk" is dropped. The s suffix keeps the bytes after an embedded NUL.
    const std::vector<Case> cases = {
        {"PING\n", "PING"},
        {"PING\r\n", "PING"},
        {"PING", "PING"},
        {"PING\rjunk\n", "PING"},
        {"PI\0NG\n"s, "PI"},
        {"\0PING\n"s, ""},
        {"\r\n", ""},
        {"\n", ""},
        {"", ""},
        {"TAG 1 mira\n", "TAG 1 mira"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(request_text(c.line), c.expected);
    }
}

// Cuts a whole stream the way a connection does and returns each line's request text.
std::vector<std::string> frame(std::string_view stream, bool at_end) {
    std::vector<std::string> texts;
    // Zero means no line can be cut yet, or nothing is left; any other length shrinks the stream,
    // so the loop ends.
    while (size_t len = next_line_length(stream, at_end)) {
        texts.emplace_back(request_text(stream.substr(0, len)));
        stream.remove_prefix(len);
    }
    return texts;
}

TEST(Framing, CutsAStreamIntoRequests) {
    const std::string a977(977, 'a'), a1023(1023, 'a');
    struct Case {
        const char* what;
        std::string stream;
        bool at_end;
        std::vector<std::string> texts;
    };
    // In the last case the cuts are 1023, 978 (977 bytes and LF) and 5.
    const std::vector<Case> cases = {
        {"two lines in one buffer", "PING\r\nPING\n", false, {"PING", "PING"}},
        {"partial last line waits", "PING\nPI", false, {"PING"}},
        {"partial last line served at end", "PING\nPI", true, {"PING", "PI"}},
        {"1023 bytes, then LF alone", a1023 + "\n", false, {a1023, ""}},
        {"2000 bytes in two pieces", a1023 + a977, true, {a1023, a977}},
        {"2000 bytes, rest waits for more", a1023 + a977, false, {a1023}},
        {"long line then LF", a1023 + a977 + "\nPING\n", false, {a1023, a977, "PING"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frame(c.stream, c.at_end), c.texts);
    }
}

} // namespace
