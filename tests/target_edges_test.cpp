// What differs between the targets the daemon is built for (x86-64, arm64 and 32-bit ARM, with
// GCC and libstdc++ or clang and libc++), read the same on every one of them: bytes above 0x7f,
// which a char holds as negative numbers on x86 and as positive ones on ARM; ids and pids at the
// edges of 32 bits; and time stamps after January 2038, past a 32-bit time_t.

#include "commands.h"
#include "daemon_state.h"
#include "field_scanner.h"
#include "kernel_dir.h"
#include "line_framing.h"
#include "log.h"
#include "log_capture.h"
#include "log_lines_gtest.h"
#include "status_text.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {
std::string byte_text(int byte) {
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02x", byte);
    return hex;
}

// Each class holds exactly the bytes it is made of: no byte above 0x7f is white space (NEL 0x85
// and NBSP 0xa0 are in some 8-bit character sets), and only '0' to '9' are digits.
TEST(TargetEdges, CharClassesHoldExactlyTheirMembersAmongAll256Bytes) {
    struct Case {
        const char* what;
        const char_class& space;
        std::string_view members;
    };
    const Case cases[] = {
        {"STATUS_SPACE", STATUS_SPACE, " \t\r\v\f"},
        {"ARG_SPACE", ARG_SPACE, " \t\v\f"},
        {"NUMBER_WORD_SPACE", NUMBER_WORD_SPACE, " \t\n\v\f\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int byte = 0; byte < 256; ++byte) {
            char ch = static_cast<char>(byte);
            EXPECT_EQ(c.space.has(ch), c.members.find(ch) != std::string_view::npos)
                << byte_text(byte);
        }
    }
    for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ(is_digit(static_cast<char>(byte)), byte >= '0' && byte <= '9') << byte_text(byte);
}

// A byte above 0x7f is part of a word, never white space or a digit, in a status line.
TEST(TargetEdges, StatusLinesKeepBytesAbove0x7fInTheirWords) {
    struct Case {
        std::string line;
        std::optional<int32_t> id; // nullopt: not an agent line
        std::string name, role;
    };
    const std::vector<Case> cases = {
        {"3 caf\xc3\xa9 role=r\xf4le", 3, "caf\xc3\xa9", "r\xf4le"},
        {"3 \xff\xfe\x80 role=\x85", 3, "\xff\xfe\x80", "\x85"},
        {"3\xa0mira role=worker", 3, "\xa0mira", "worker"},
        {"3 mira\x85role=worker", std::nullopt, "", ""},
        {"\xb3 mira role=worker", std::nullopt, "", ""},
        {"\xa0"
         "3 mira role=worker",
         std::nullopt, "", ""},
        {"2147483647 \xe9 role=\xe9", 2147483647, "\xe9", "\xe9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        agent_rec rec{};
        ASSERT_EQ(parse_agent_line(c.line, rec), c.id.has_value());
        if (!c.id) continue;
        EXPECT_EQ(rec.id, *c.id);
        EXPECT_EQ(std::string(rec.name), c.name);
        EXPECT_EQ(std::string(rec.role), c.role);
    }
}

// The same in a request's arguments, and in the framing of a request line: only LF ends a line
// and only CR, LF and NUL end its text, never a byte that differs from one of them in its top bit.
TEST(TargetEdges, RequestsKeepBytesAbove0x7fInTheirWords) {
    std::optional<tag_args> tag = parse_tag_args("812 \xe9t\xe9");
    ASSERT_TRUE(tag);
    EXPECT_EQ(std::string(tag->agent.text), "\xe9t\xe9");
    tag = parse_tag_args("812\xa0mira");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->pid, 812);
    EXPECT_EQ(std::string(tag->agent.text), "\xa0mira");
    EXPECT_EQ(parse_untag_args("\xa0"
                               "812"),
              std::nullopt);
    EXPECT_EQ(parse_untag_args("\xb2"), std::nullopt);
    std::optional<arg_word> mode = parse_mode_args("\x85gaming\xff");
    ASSERT_TRUE(mode);
    EXPECT_EQ(std::string(mode->text), "\x85gaming\xff");

    for (int byte : {0x80, 0x8a, 0x8d, 0xff}) {
        SCOPED_TRACE(byte_text(byte));
        const std::string line = "PING" + std::string(1, static_cast<char>(byte)) + "\nPING\n";
        ASSERT_EQ(next_line_length(line, false), 6u);
        EXPECT_EQ(request_text(line.substr(0, 6)), line.substr(0, 5));
    }
}

// Agent names are matched ignoring the case of ASCII letters only, byte for byte otherwise; a
// number preceded by a byte above 0x7f is a name.
TEST(TargetEdges, AgentNamesWithBytesAbove0x7fResolveByteForByte) {
    agent_rec table[2] = {{7, "caf\xc3\xa9", "worker"}, {2147483647, "\xff", "worker"}};
    struct Case {
        const char* word;
        int id;
    };
    const Case cases[] = {
        {"caf\xc3\xa9", 7},
        {"CAF\xc3\xa9", 7},
        {"caf\xc3\x89", -1},
        {"\xff", 2147483647},
        {"\xdf", -1},
        {"\xa0"
         "1",
         -1},
        {"1", 1},
        {"2", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(resolve_agent_in(table, c.word), c.id);
    }
}

// Requests with pids and agent ids at the edges of 32 bits, executed over a kernel directory of
// plain files: what is written to the kernel and logged, or the refusal.
TEST(TargetEdges, PidsAndAgentIdsAtTheEdgesOf32BitsReachTheKernelWhole) {
    KernelDir dir("2147483647 top role=worker\n2 mira role=worker\n3 paintr role=render\n");
    daemon_config config;
    config.proc_base = dir.path().c_str();
    daemon_state state;
    start_state(state, config);
    {
        log_capture quiet(state.log);
        refresh_agents(state.kernel, state.log);
    }

    constexpr uid_t ASKING_UID = 4294967294u;
    constexpr pid_t ASKING_PID = 2147483647;
    const std::string asked = asked_by_event(ASKING_UID, ASKING_PID);
    struct Case {
        std::string request;
        std::string reply;
        const char* file; // written with `payload`, or nullptr
        std::string payload;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"TAG 2147483647 top",
         "OK\n",
         "tag",
         "2147483647 2147483647",
         {event_text(log_event::TAGGED, 2147483647, 2147483647, "top"), asked}},
        {"TAG 1 3", "OK\n", "tag", "1 3", {event_text(log_event::TAGGED, 1, 3, "3"), asked}},
        {"UNTAG 2147483647",
         "OK\n",
         "untag",
         "2147483647",
         {event_text(log_event::UNTAGGED, 2147483647), asked}},
        {"TAG 2147483648 mira", "ERR bad args (want: TAG <pid> <agent>)\n", nullptr, "", {}},
        {"TAG 4294967297 mira", "ERR bad args (want: TAG <pid> <agent>)\n", nullptr, "", {}},
        {"TAG 812 4294967297", "ERR unknown agent '4294967297'\n", nullptr, "", {}},
        {"UNTAG 4294967295", "ERR bad args (want: UNTAG <pid>)\n", nullptr, "", {}},
        {"UNTAG -2147483648", "ERR bad args (want: UNTAG <pid>)\n", nullptr, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        dir.empty_control_files();
        reply_text reply;
        log_capture err(state.log);
        line_descriptors none;
        // The open policy, a client in the daemon's pid namespace, with the largest uid and pid
        // the log can name.
        peer_identity peer{.uid = ASKING_UID, .pid = ASKING_PID, .in_daemon_namespace = true};
        execute_request(state, peer, c.request, none, reply);
        EXPECT_EQ(checked_log_messages(err.finish()), c.log);
        EXPECT_EQ(reply.view(), c.reply);
        if (c.file) {
            EXPECT_EQ(dir.get(c.file), c.payload);
        }
    }
}

// A whole unsigned decimal (environment values, /proc entries, a simulator's argument) is
// digits alone, read to the 32-bit edge and held past it rather than wrapped.
TEST(TargetEdges, WholeUnsignedDecimalsAreDigitsAloneAndHeldPast32Bits) {
    const std::pair<const char*, int64_t> read[] = {{"0", 0},
                                                    {"007", 7},
                                                    {"2147483647", 2147483647},
                                                    {"4294967295", 4294967295},
                                                    {"4294967296", DECIMAL_CEILING},
                                                    {"18446744073709551617", DECIMAL_CEILING}};
    for (const auto& [text, value] : read)
        EXPECT_EQ(whole_unsigned_decimal(text), value) << text;
    // "\xb9" is superscript one in Latin-1: a byte above 0x7f is no digit.
    for (const char* text : {"", "+1", "-1", " 1", "1 ", "1x", "\xb9"})
        EXPECT_EQ(whole_unsigned_decimal(text), std::nullopt) << text;
}

// The decimal text one more than `digits`.
std::string one_more(std::string digits) {
    for (size_t at = digits.size(); at-- > 0; digits[at] = '0')
        if (digits[at] != '9') {
            ++digits[at];
            return digits;
        }
    return "1" + digits;
}

// take_number<T> and whole_number<T> over one type: digits alone, any leading zeros, read
// exactly to T's largest value; one past it, a sign, a blank or no digit at all is refused with
// the text left unread, and what follows the digits is left for the caller.
template <typename T>
void check_exact_numbers(const char* type) {
    SCOPED_TRACE(type);
    const std::string max = std::to_string(std::numeric_limits<T>::max());
    const std::string past = one_more(max);
    struct taken {
        std::string text;
        std::optional<T> value;
        std::string left; // what take_number leaves
    };
    const taken cases[] = {
        {"", std::nullopt, ""},
        {"+1", std::nullopt, "+1"},
        {"-1", std::nullopt, "-1"},
        {"-0", std::nullopt, "-0"},
        {" 1", std::nullopt, " 1"},
        {"\t1", std::nullopt, "\t1"},
        {"x1", std::nullopt, "x1"},
        {"\xb9", std::nullopt, "\xb9"}, // superscript one in Latin-1
        {"0", 0, ""},
        {"7", 7, ""},
        {"007", 7, ""},
        {"000000000000000000000000000042", 42, ""},
        {max, std::numeric_limits<T>::max(), ""},
        {"00" + max, std::numeric_limits<T>::max(), ""},
        {past, std::nullopt, past},
        {past + "0", std::nullopt, past + "0"},
        {past + " 1", std::nullopt, past + " 1"},
        {"12 3", 12, " 3"},
        {"12\n", 12, "\n"},
        {"12:34", 12, ":34"},
        {"12-3", 12, "-3"},
        {"12+", 12, "+"},
        {max + "x", std::numeric_limits<T>::max(), "x"},
    };
    for (const taken& c : cases) {
        SCOPED_TRACE(c.text);
        std::string_view s = c.text;
        EXPECT_EQ(take_number<T>(s), c.value);
        EXPECT_EQ(s, c.left);
        EXPECT_EQ(whole_number<T>(c.text), c.left.empty() ? c.value : std::nullopt);
    }
}

TEST(TargetEdges, ExactNumbersAreDigitsAloneReadToTheLastValueOfTheirType) {
    check_exact_numbers<uint8_t>("uint8_t");
    check_exact_numbers<int>("int");
    check_exact_numbers<uint32_t>("uint32_t");
    check_exact_numbers<long>("long");
    check_exact_numbers<int64_t>("int64_t");
    check_exact_numbers<uint64_t>("uint64_t");
}

// time_t is 64 bits wide on every target, 32-bit ARM included, so the log's time stamps go on
// past 03:14:07 UTC on 19 January 2038.
TEST(TargetEdges, TimeStampsGoOnPast2038) {
    EXPECT_EQ(sizeof(time_t), 8u);
    const char* saved = getenv("TZ");
    const std::string saved_tz = saved ? saved : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    struct Case {
        int64_t seconds;
        const char* prefix;
    };
    const Case cases[] = {
        {2147483647, "[03:14:07] quelvarkd: "},
        {2147483648, "[03:14:08] quelvarkd: "},
        {4102490096, "[12:34:56] quelvarkd: "}, // 1 January 2100
        {4294967296, "[06:28:16] quelvarkd: "}, // past 32 bits unsigned too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        daemon_log stamp;
        stamp_second(stamp, static_cast<time_t>(c.seconds));
        EXPECT_EQ(std::string(stamp.prefix, stamp.len), c.prefix);
        EXPECT_EQ(static_cast<int64_t>(stamp.second), c.seconds);
    }
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
} // namespace
