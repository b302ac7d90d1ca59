/*
 * Tests the readers of the TAG, UNTAG and MODE arguments on plain strings. Each test walks a table
 * that pairs a text with the expected fields, or with nullopt where the text must be refused.
 * Together they fix how blanks, signs, leading zeros, 32-bit limits, overlong words and trailing
 * text are treated, while judging whether a pid or mode makes sense is left to later code.
 */
#include "command_args.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {
// The text an argument word holds, checked to be NUL-terminated within its buffer.
std::string word_text(const arg_word& word) {
    // The search stays within the buffer, so a missing terminator is reported as a test failure
    // and the string constructor never reads past the end.
    const void* nul = memchr(word.text, '\0', sizeof word.text);
    EXPECT_NE(nul, nullptr) << "argument word not terminated";
    return nul ? std::string(word.text) : std::string();
}

// One word is longer than the 31 bytes that are kept and the other fits exactly; both must come
// out as 31 bytes.
const std::string forty(40, 'a');
const std::string thirty_one(31, 'a');

struct tag_case {
    std::string args;
    std::optional<int32_t> pid; // nullopt: the text is refused
    std::string agent;
};

// The pid ends at its first non-digit, so "812mira" needs no blank, but a sign must be followed
// directly by a digit. 4294967308 is 2^32 + 12: a reader that wrapped to 32 bits would accept it
// as pid 12.
TEST(TagArgs, ReadsPidAndAgentFieldByField) {
    const std::vector<tag_case> cases = {
        {"812 mira", 812, "mira"},
        {"812mira", 812, "mira"},
        {"+0812 mira", 812, "mira"},
        {"  812\tmira extra words", 812, "mira"},
        {"\v812\f\t\vmira\fmore", 812, "mira"},
        {"812 3", 812, "3"},
        {"812 " + forty, 812, thirty_one},
        {"812 " + thirty_one, 812, thirty_one},
        {"00000000000000000000812 mira", 812, "mira"},
        // Parsed; the handler is the one that refuses a pid of 0 or below.
        {"-5 mira", -5, "mira"},
        {"-0 mira", 0, "mira"},
        {"2147483647 mira", 2147483647, "mira"},
        {"-2147483648 mira", INT32_MIN, "mira"},
        // Values beyond 32 bits fail the field rather than wrap.
        {"2147483648 mira", std::nullopt, ""},
        {"-2147483649 mira", std::nullopt, ""},
        {"4294967308 mira", std::nullopt, ""},
        {"99999999999 mira", std::nullopt, ""},
        {"99999999999999999999999999 mira", std::nullopt, ""},
        // Missing or misplaced fields.
        {"812", std::nullopt, ""},
        {"812 \t\v\f", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"   ", std::nullopt, ""},
        {"mira 812", std::nullopt, ""},
        {"+ 812 mira", std::nullopt, ""},
        {"- mira", std::nullopt, ""},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE("TAG args \"" + c.args + "\"");
        std::optional<tag_args> got = parse_tag_args(c.args);
        // ASSERT leaves the test on a mismatch, so beyond the next check both optionals are known
        // to hold a value and can be dereferenced.
        ASSERT_EQ(got.has_value(), c.pid.has_value());
        if (!got) continue;
        EXPECT_EQ(got->pid, *c.pid);
        EXPECT_EQ(word_text(got->agent), c.agent);
    }
}

// Only the leading number counts: "12abc" gives 12, while "x12" is refused because nothing numeric
// comes first. Zero and negative values are read here too.
TEST(UntagArgs, ReadsOnePidAndIgnoresTheRest) {
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
        {"812", 812},
        {"12abc", 12},
        {"  812 extra", 812},
        {"\t\v\f7", 7},
        {"+0812", 812},
        {"0", 0},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"x12", std::nullopt},
    };
    for (const auto& [args, pid] : cases) {
        SCOPED_TRACE("UNTAG args \"" + args + "\"");
        // Comparing the optionals covers both outcomes at once: two empty ones are equal, and an
        // empty one never equals a pid.
        EXPECT_EQ(parse_untag_args(args), pid);
    }
}

// The reader doesn't check the word against known modes, so "phonex" and "GAMING" come back
// unchanged. A word of 32 bytes is cut to 31 and not refused; only text without a word gives
// nullopt.
TEST(ModeArgs, ReadsOneWordOfAtMost31Bytes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"gaming", "gaming"},        {"  gaming more", "gaming"},
        {"\t\v\fphone\tx", "phone"}, {"GAMING", "GAMING"},
        {"phonex", "phonex"},        {std::string(32, 'g'), std::string(31, 'g')},
        {thirty_one, thirty_one},    {"", std::nullopt},
        {"   ", std::nullopt},       {"\t\v\f", std::nullopt},
    };
    for (const auto& [args, mode] : cases) {
        SCOPED_TRACE("MODE args \"" + args + "\"");
        std::optional<arg_word> got = parse_mode_args(args);
        ASSERT_EQ(got.has_value(), mode.has_value());
        if (got) {
            EXPECT_EQ(word_text(*got), *mode);
        }
    }
}
} // namespace
