/*
 * Checks how status text becomes agent records and how a word given for an agent becomes an id.
 * The tests go from the single line, through a whole text filling a table of MAX_AGENTS records,
 * to the lookup of a word in such a table. The lookup's tables are built by hand with
 * `make_agent`, so a parsing failure does not show up there. The tests share constants alone and
 * can run in any order.
 */
#include "status_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The record starts zeroed, so bytes past the copied words are NUL whatever their length.
agent_rec make_agent(int32_t id, const char* name) {
    agent_rec rec{};
    rec.id = id;
    strncpy(rec.name, name, WORD_MAX);
    strncpy(rec.role, "worker", WORD_MAX);
    return rec;
}

const std::string LETTERS_31(31, 'n');
const std::string LETTERS_40(40, 'n');
// Its characters all differ, so a cut shows which part was kept: the first 31 are the alphabet and
// 01234. A run of one letter would show the length alone.
const std::string ROLE_40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

TEST(ParseAgentLine, ReadsAgentLines) {
    struct Case {
        std::string line;
        int32_t id;
        std::string name;
        std::string role;
    };
    // An id of 4294967298 is 2^32 + 2 and would come out as agent 2 if wrapped. In the last case
    // the name stops at 31 bytes with no blank after it, and the role literal is matched right
    // there, giving the role "boss".
    const std::vector<Case> cases = {
        {"3 mira role=worker", 3, "mira", "worker"},
        {"   3 mira role=worker", 3, "mira", "worker"},
        {"\t3\tmira\trole=worker", 3, "mira", "worker"},
        {"\v3\fmira \t role=worker", 3, "mira", "worker"},
        {"3 mira role=worker\r", 3, "mira", "worker"},
        {"3 mira role=worker and more words", 3, "mira", "worker"},
        {"3 mira role=   worker", 3, "mira", "worker"},
        {"3 mira role=\tworker", 3, "mira", "worker"},
        {"+3 mira role=worker", 3, "mira", "worker"},
        {"-2 mira role=worker", -2, "mira", "worker"},
        {"0 mira role=worker", 0, "mira", "worker"},
        {"2147483647 mira role=worker", 2147483647, "mira", "worker"},
        {"-2147483648 mira role=worker", INT32_MIN, "mira", "worker"},
        // Ids that do not fit 32 bits are stored as -1, never wrapped.
        {"2147483648 mira role=worker", -1, "mira", "worker"},
        {"-2147483649 mira role=worker", -1, "mira", "worker"},
        {"99999999999 mira role=worker", -1, "mira", "worker"},
        {"4294967298 mira role=worker", -1, "mira", "worker"},
        {"99999999999999999999999999 mira role=worker", -1, "mira", "worker"},
        {"3 " + LETTERS_31 + " role=worker", 3, LETTERS_31, "worker"},
        {"3 mira role=" + ROLE_40, 3, "mira", ROLE_40.substr(0, 31)},
        // A name cut at 31 bytes whose remainder itself begins the role literal.
        {"3 " + LETTERS_31 + "role=boss", 3, LETTERS_31, "boss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        agent_rec rec;
        // Filled with a visible byte, so that one the parser leaves unwritten differs from the NUL
        // expected after the words.
        memset(&rec, 'X', sizeof rec);
        // A refused line would leave the fields full of X with no NUL to end them, so the test
        // must stop before reading them as strings.
        ASSERT_TRUE(parse_agent_line(c.line, rec));
        EXPECT_EQ(rec.id, c.id);
        EXPECT_EQ(std::string(rec.name), c.name);
        EXPECT_EQ(std::string(rec.role), c.role);
        // The rest of both fields is NUL-filled.
        for (size_t i = c.name.size(); i < sizeof rec.name; ++i)
            EXPECT_EQ(rec.name[i], '\0') << "name byte " << i;
        for (size_t i = c.role.size(); i < sizeof rec.role; ++i)
            EXPECT_EQ(rec.role[i], '\0') << "role byte " << i;
    }
}

TEST(ParseAgentLine, SkipsOtherLinesLeavingRecordUntouched) {
    // In "3 role=worker" the name takes "role=worker" and no role is left. With 40 letters the
    // name takes 31, and the nine left over stand where the role literal must begin.
    const std::vector<std::string> lines = {
        "",
        "   ",
        "agents:",
        "3 mira",
        "3 mira worker",
        "3 mira role=",
        "3 mira role=   ",
        "3 mira ROLE=worker",
        "3 mira Role=worker",
        "3 mira role =worker",
        "3 mira extra role=worker",
        "x3 mira role=worker",
        "mira 3 role=worker",
        "+ mira role=worker",
        "- mira role=worker",
        "3 role=worker",
        "3 " + LETTERS_40 + " role=worker",
    };
    const agent_rec before = make_agent(77, "keep");
    for (const std::string& line : lines) {
        SCOPED_TRACE("line: \"" + line + "\"");
        // A fresh copy for each line, so a change shows under the line that caused it; "3 mira"
        // has a good id and name, which must not be stored before the role is found.
        agent_rec rec = before;
        EXPECT_FALSE(parse_agent_line(line, rec));
        EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0);
    }
}

struct Parsed {
    size_t count;
    std::vector<int32_t> ids;
    std::vector<std::string> names;
};

Parsed parse(std::string_view text) {
    std::array<agent_rec, MAX_AGENTS> table{};
    size_t count = parse_status_text(text, table);
    Parsed out{count, {}, {}};
    // The second bound keeps the reads inside the table should the count be too large; `count` is
    // still handed back as returned, for the test to compare.
    for (size_t i = 0; i < count && i < MAX_AGENTS; ++i) {
        out.ids.push_back(table[i].id);
        out.names.push_back(table[i].name);
    }
    return out;
}

TEST(ParseStatusText, CollectsAgentLinesInOrder) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        // A std::string built from an s literal keeps the bytes after a NUL, which a plain literal
        // would lose.
        std::string text;
        std::vector<int32_t> ids;
        std::vector<std::string> names;
    };
    // "812 -> 2" starts with a number like an agent line but has no role. The literals are split
    // after \0 where a digit follows, as "\02" would be one octal escape instead of a NUL and a 2.
    const std::vector<Case> cases = {
        {"empty text", "", {}, {}},
        {"line feeds only", "\n\n\n", {}, {}},
        {"one line without line feed", "4 mira role=worker", {4}, {"mira"}},
        {"runs and leading/trailing line feeds",
         "\n\n1 a role=x\n\n\n2 b role=y\n\n",
         {1, 2},
         {"a", "b"}},
        {"CRLF lines", "1 a role=x\r\n2 b role=y\r\n", {1, 2}, {"a", "b"}},
        {"headings, mode and tags skipped",
         "quelvark status\nagents:\n  1 paintr role=render\n  2 mira role=phone\nmode: phone\n"
         "tags:\n  812 -> 2\n",
         {1, 2},
         {"paintr", "mira"}},
        {"the kernel module's text: mode, agents, task lines and padding",
         "mode gaming\n7 seven role=one\n-3 neg role=r\ntask 812 7 sleep\ntask 9 -3 my prog\n"
         "#--------------------------------------------------------------\n#-\n#",
         {7, -3},
         {"seven", "neg"}},
        {"stops at first NUL",
         "1 a role=x\n\0"
         "2 b role=y\n"s,
         {1},
         {"a"}},
        {"NUL ends the text mid-line", "1 a role=x\0\n2 b role=y\n"s, {1}, {"a"}},
        {"NUL inside a line cuts it", "1 a role=x\n2 b ro\0le=y\n"s, {1}, {"a"}},
        {"NUL first",
         "\0"
         "1 a role=x\n"s,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed got = parse(c.text);
        EXPECT_EQ(got.count, c.ids.size());
        EXPECT_EQ(got.ids, c.ids);
        EXPECT_EQ(got.names, c.names);
    }
}

TEST(ParseStatusText, KeepsFirstSixteenAgents) {
    std::string text = "agents:\n";
    std::vector<int32_t> first16;
    for (int i = 1; i <= 20; ++i) {
        text += std::to_string(i) + " agent" + std::to_string(i) + " role=r\n";
        if (i <= int(MAX_AGENTS)) first16.push_back(i);
    }
    Parsed got = parse(text);
    EXPECT_EQ(got.count, MAX_AGENTS);
    EXPECT_EQ(got.ids, first16);
    // Agents 17 to 20 are dropped without overwriting the last place.
    EXPECT_EQ(got.names.back(), "agent16");
}

TEST(ResolveAgentIn, NumbersAndNames) {
    struct Case {
        const char* what;
        std::vector<agent_rec> table;
        const char* word;
        int expected;
    };
    // The ids differ from the positions 1 to 3, so a result tells which rule gave it: "2" yields 2
    // by number, "beta" yields 11 by name.
    const std::vector<agent_rec> ids_10_11_12 = {make_agent(10, "alpha"), make_agent(11, "beta"),
                                                 make_agent(12, "gamma")};
    // Words outside 1 to the table's size must fall back to the name. Cut to 32 bits, 4294967298
    // would be 2, a valid number among six agents, and give 2 instead of 60.
    const std::vector<agent_rec> numeric_names = {
        make_agent(10, "alpha"),
        make_agent(20, "2x"),
        make_agent(30, "0"),
        make_agent(40, "-1"),
        make_agent(50, "99999999999999999999"),
        make_agent(60, "4294967298"),
    };
    const std::vector<Case> cases = {
        {"number is the id itself", ids_10_11_12, "2", 2},
        {"last index", ids_10_11_12, "3", 3},
        {"beyond the table, compared as name", ids_10_11_12, "4", -1},
        {"stored id is compared as name", ids_10_11_12, "11", -1},
        {"plus sign", ids_10_11_12, "+2", 2},
        {"leading zero", ids_10_11_12, "02", 2},
        {"leading blank", ids_10_11_12, " 2", 2},
        {"trailing blank is no number", ids_10_11_12, "2 ", -1},
        {"name", ids_10_11_12, "beta", 11},
        {"name any case", ids_10_11_12, "GaMmA", 12},
        {"unknown name", ids_10_11_12, "delta", -1},
        {"digits then letters", numeric_names, "2x", 20},
        {"zero", numeric_names, "0", 30},
        {"negative", numeric_names, "-1", 40},
        {"beyond 64 bits", numeric_names, "99999999999999999999", 50},
        {"not cut to 32 bits", numeric_names, "4294967298", 60},
        {"number wins over a name", {make_agent(5, "1")}, "1", 1},
        {"first of equal names wins", {make_agent(7, "mira"), make_agent(8, "MIRA")}, "Mira", 7},
        {"empty table, number", {}, "1", -1},
        {"empty table, name", {}, "mira", -1},
        {"stored id 0", {make_agent(0, "zero")}, "zero", 0},
        {"stored negative id", {make_agent(-7, "neg")}, "neg", -7},
        {"stored INT32_MIN", {make_agent(INT32_MIN, "low")}, "low", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": \"" + c.word + "\"");
        EXPECT_EQ(resolve_agent_in(c.table, c.word), c.expected);
    }
}

} // namespace
