// The kernel's text as quelvarkctl shows it on a terminal: what is escaped, what stays, and the
// UTF-8 reading that decides it.

#include "ctl.h"
#include "wire_protocol.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;

TEST(CtlTerminalText, EscapesWhatATerminalActsOnAndKeepsPrintableText) {
    struct text_case {
        std::string bytes, shown;
    };
    const std::vector<text_case> cases{
        // Printable text in any script, backslash included, as it is.
        {"", ""},
        {"brood-00 \"quoted\\name\"", "brood-00 \"quoted\\name\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe5\x90\x8d\xe5\x89\x8d", "\xe5\x90\x8d\xe5\x89\x8d"}, // CJK
        {"\xf0\x9f\x8e\xae", "\xf0\x9f\x8e\xae"},                 // four bytes
        {"\xc2\xa0\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf",          // U+00A0, U+200D, U+2027, U+202F
         "\xc2\xa0\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf"},
        {"\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"}, // beside the isolates
        // C0 controls and DEL, byte by byte; line feed and tab too, in a word.
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"\x00\x01\x1f"s, "\\x00\\x01\\x1f"},
        {"\n\t\r\v\f", "\\x0a\\x09\\x0d\\x0b\\x0c"},
        {"\x7f", "\\x7f"},
        // C1 controls, written in UTF-8 as U+0080 to U+009F: each of their bytes.
        {"\xc2\x80", "\\xc2\\x80"},
        {"\xc2\x85", "\\xc2\\x85"}, // NEL
        {"x\xc2\x9b"
         "2J",
         "x\\xc2\\x9b2J"}, // CSI
        {"\xc2\x9f", "\\xc2\\x9f"},
        // The line and paragraph separators, which end a line.
        {"a\xe2\x80\xa8"
         "b",
         "a\\xe2\\x80\\xa8b"},               // U+2028
        {"\xe2\x80\xa9", "\\xe2\\x80\\xa9"}, // U+2029
        // Every bidirectional control.
        {"\xd8\x9c", "\\xd8\\x9c"},                                     // U+061C
        {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"}, // U+200E, U+200F
        {"\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
        {"\xe2\x80\xab", "\\xe2\\x80\\xab"},
        {"\xe2\x80\xac", "\\xe2\\x80\\xac"},
        {"\xe2\x80\xad", "\\xe2\\x80\\xad"},
        {"abc\xe2\x80\xae"
         "fed",
         "abc\\xe2\\x80\\xaefed"}, // RLO
        {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
        {"\xe2\x81\xa7", "\\xe2\\x81\\xa7"},
        {"\xe2\x81\xa8", "\\xe2\\x81\\xa8"},
        {"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
        // Bytes that are not UTF-8, each alone; the text after them is read afresh.
        {"a\xff"
         "b",
         "a\\xffb"},
        {"\x80", "\\x80"},          // a stray continuation byte
        {"caf\xc3", "caf\\xc3"},    // cut short
        {"\xe2\x80", "\\xe2\\x80"}, // cut short, three bytes
        {"\xe2"
         "a",
         "\\xe2a"},                                   // a lead byte before ASCII
        {"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},            // a lead byte before a whole character
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // overlong, three bytes
        {"\xc1\x9b", "\\xc1\\x9b"},                   // overlong CSI
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // beyond U+10FFFF
        {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"}, // five bytes
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(printable(c.bytes));
        EXPECT_EQ(terminal_text(c.bytes), c.shown);
        if (c.bytes.find_first_of("\n\t") == std::string::npos) {
            EXPECT_EQ(terminal_text(c.bytes, text_layout::kept), c.shown);
        }
    }
}

TEST(CtlTerminalText, AMultiLineTextKeepsItsLineFeedsAndTabs) {
    EXPECT_EQ(terminal_text("mode:\tphone\n1 mira role=worker\n\n", text_layout::kept),
              "mode:\tphone\n1 mira role=worker\n\n");
    // A carriage return would move back over the line, to hide what it holds.
    EXPECT_EQ(terminal_text("ok\rEVIL\r\n\x1b]0;title\x07\v\f\n", text_layout::kept),
              "ok\\x0dEVIL\\x0d\n\\x1b]0;title\\x07\\x0b\\x0c\n");
    EXPECT_EQ(terminal_text("\xe2\x80\xae\n\t\xc2\x9b\n", text_layout::kept),
              "\\xe2\\x80\\xae\n\t\\xc2\\x9b\n");
}

// Words end at WORD_MAX bytes, which may fall inside a character: a name that the kernel cut
// so, or a role that the status line's reader cut. The bytes kept of the character are shown
// escaped, and stand for U+FFFD in JSON.
TEST(CtlTerminalText, AWordCutInsideACharacterShowsTheBytesItKept) {
    const std::string before(WORD_MAX - 1, 'a');
    std::vector<quelvark_agent> agents =
        agents_from_status("1 " + before + "\xe2 role=" + before + "\xc3\xa9\n");
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(terminal_text(agents[0].name), before + "\\xe2");
    EXPECT_EQ(terminal_text(agents[0].role), before + "\\xc3");
    EXPECT_EQ(json_string(agents[0].role), '"' + before + "\xef\xbf\xbd\"");
}

TEST(CtlTerminalText, ReadsEachLengthOfUtf8ToItsBounds) {
    struct char_case {
        std::string bytes;
        char32_t code_point;
        size_t length;
    };
    const std::vector<char_case> cases{
        {"\x00"s, 0x00, 1},
        {"\x7f", 0x7f, 1},
        {"\xc2\x80", 0x80, 2},
        {"\xdf\xbf", 0x7ff, 2},
        {"\xe0\xa0\x80", 0x800, 3},
        {"\xed\x9f\xbf", 0xd7ff, 3},
        {"\xee\x80\x80", 0xe000, 3},
        {"\xef\xbf\xbf", 0xffff, 3},
        {"\xf0\x90\x80\x80", 0x10000, 4},
        {"\xf4\x8f\xbf\xbfmore", 0x10ffff, 4},
    };
    for (const char_case& c : cases) {
        SCOPED_TRACE(printable(c.bytes));
        std::optional<utf8_char> read = leading_utf8_char(c.bytes);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->code_point, c.code_point);
        EXPECT_EQ(read->length, c.length);
    }
    EXPECT_FALSE(leading_utf8_char(""));
}
