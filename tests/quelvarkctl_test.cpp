// The pure pieces of quelvarkctl: argument checks, the command line, reply reading, the agents'
// table and JSON, the `auto` plan, the help texts and the completion's definitions; and the
// pidfds it opens of the processes it names.

#include "ctl.h"
#include "wire_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// Builds a record for the table and JSON tests without going through the parser. Because rec{}
// zeroes the record first, a name or role shorter than WORD_MAX is followed by NUL bytes;
// string_view::copy writes no terminator of its own. Text longer than WORD_MAX bytes is cut
// without notice, so keep the literals within it.
quelvark_agent agent(int32_t id, std::string_view name, std::string_view role) {
    quelvark_agent rec{};
    rec.id = id;
    name.copy(rec.name, WORD_MAX);
    role.copy(rec.role, WORD_MAX);
    return rec;
}

// Makes a queue entry in the same way as agent(): zeroed first, then the action copied without a
// terminator and cut at QUELVARK_ACTION_MAX bytes. The tests pass raw control bytes through it to
// see how the table and the JSON write them.
quelvark_pending_action pending(int64_t seconds, std::string_view action) {
    quelvark_pending_action rec{};
    rec.seconds = seconds;
    action.copy(rec.action, QUELVARK_ACTION_MAX);
    return rec;
}
} // namespace

// The value decides, not the number of digits: 22 characters with leading zeros still give
// 2147483647, while 2147483648, one more, is refused. Digits are read as decimal whatever they
// begin with, so "0812" is 812 and "0x10" is no number. The whole text must be digits; a sign, a
// space or a line feed anywhere refuses it.
TEST(CtlPid, AcceptsOnlyDecimalNumbersFromOneTo2147483647) {
    struct pid_case {
        std::string text;
        std::optional<int32_t> pid;
    };
    // The row with a line feed matters because requests are lines: "12\nUNTAG 3" accepted as 12
    // and passed on would put a second request behind the first. The last row gives its length,
    // since a std::string made from the bare literal would stop at the NUL and hold the valid
    // "12".
    const std::vector<pid_case> cases{
        {"1", 1},
        {"812", 812},
        {"0812", 812},
        {"2147483647", 2147483647},
        {"0000000000002147483647", 2147483647},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"2147483648", std::nullopt},
        {"4294967297", std::nullopt}, // would wrap to 1 in 32 bits
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"12x", std::nullopt},
        {"12\nUNTAG 3", std::nullopt},
        {"0x10", std::nullopt},
        {std::string("12\0", 3), std::nullopt},
    };
    for (const pid_case& c : cases) {
        // The trace goes through printable() because several rows hold line feeds or a NUL, which
        // would otherwise land raw in the failure output.
        SCOPED_TRACE(printable(c.text));
        EXPECT_EQ(parse_pid(c.text), c.pid);
    }
}

// The length limit counts bytes and falls between 31, accepted, and 32, refused. Bytes above 0x7f
// pass, so a UTF-8 name is allowed, while every white-space and control byte tried here is
// refused, DEL and an embedded NUL included.
TEST(CtlAgent, RefusesWhatCouldEndTheRequestLineOrBeCut) {
    struct agent_case {
        std::string agent;
        bool ok;
    };
    const std::vector<agent_case> cases{
        {"mira", true},
        {"brood-00", true},
        {"3", true},
        {"caf\xc3\xa9", true},
        {std::string(31, 'a'), true},
        {std::string(32, 'a'), false},
        {"", false},
        {"mi ra", false},
        {"mira\nMODE gaming", false},
        {"mira\r", false},
        {"a\tb", false},
        {"a\vb", false},
        {"a\fb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"a\x01", false},
    };
    for (const agent_case& c : cases) {
        SCOPED_TRACE(printable(c.agent));
        // agent_problem() answers with an empty string for a usable name and with a message
        // otherwise, so emptiness stands for "ok" here and the message itself is printed when a
        // row fails.
        EXPECT_EQ(agent_problem(c.agent).empty(), c.ok) << agent_problem(c.agent);
    }
}

// The match is exact: no other case, no trimming and no empty word. The refused word is quoted
// through printable(), so "phone\n" appears in the message as phone\n in visible characters and
// the message stays on one line.
TEST(CtlMode, IsPhoneOrGamingExactly) {
    EXPECT_EQ(mode_problem("phone"), "");
    EXPECT_EQ(mode_problem("gaming"), "");
    for (std::string_view word : {"", "Phone", "GAMING", "gaming ", "turbo", "phone\n"})
        EXPECT_EQ(mode_problem(word),
                  "unknown mode '" + printable(word) + "' (want phone or gaming)");
}

// What quelvarkctl shows of its own arguments and of reply lines in its messages (the "queued"
// note among them): every terminal control escaped, printable UTF-8 as it is.
TEST(CtlPrintable, ShowsControlBytesEscapedAndKeepsTheRest) {
    struct printable_case {
        std::string text, shown;
    };
    // A hex escape in a C++ literal takes in every hex digit that follows, so "\x9b" before "2J"
    // and "\xa8" before "b" are split into two literals. Refused characters are escaped byte by
    // byte: U+009B is the two bytes c2 9b and becomes \xc2\x9b. A backslash stays single here,
    // unlike in table_cell(), so this form cannot be turned back into the bytes without doubt.
    const std::vector<printable_case> cases{
        {"mira\nMODE\tx\r\x01\x7f", "mira\\nMODE\\tx\\r\\x01\\x7f"},
        {"caf\xc3\xa9 \"q\\\"", "caf\xc3\xa9 \"q\\\""},
        {"TAG 812 a\x1b]0;x\x07", "TAG 812 a\\x1b]0;x\\x07"},
        {"TAG 812 \xc2\x9b"
         "2J",
         "TAG 812 \\xc2\\x9b2J"}, // C1 CSI
        {"TAG 812 ar\xe2\x80\xae"
         "im",
         "TAG 812 ar\\xe2\\x80\\xaeim"}, // right-to-left override
        {"TAG 812 a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "TAG 812 a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"}, // line and paragraph separators
        {"TAG 812 \xff\xc3", "TAG 812 \\xff\\xc3"},   // not UTF-8
    };
    for (const printable_case& c : cases)
        EXPECT_EQ(printable(c.text), c.shown);
}

// Runs the whole command line through parse_command_line(). The environment's socket is passed as
// an argument, with nullptr for an unset variable, so the results do not depend on the environment
// the tests run in.
class CtlCommandLine : public ::testing::Test {
  protected:
    command_line parse(std::vector<std::string_view> args, const char* env_sock = nullptr) {
        return parse_command_line(args, env_sock);
    }
};

// An option beats the environment and the environment beats the default. Among several --sock
// options the last wins on either side of the command word: "--sock=/a ping --sock=/f" gives /f.
// An empty value is treated differently by source: from the environment it falls back to the
// default, from the option it is kept.
TEST_F(CtlCommandLine, SocketPathIsTheLastOptionThenTheEnvironmentThenTheDefault) {
    struct sock_case {
        std::vector<std::string_view> args;
        const char* env;
        std::string path;
    };
    const std::vector<sock_case> cases{
        {{"ping"}, nullptr, DEFAULT_SOCK_PATH},
        {{"ping"}, "/run/q.sock", "/run/q.sock"},
        {{"ping"}, "", DEFAULT_SOCK_PATH}, // an empty value counts as unset
        {{"--sock=/a", "ping"}, "/run/q.sock", "/a"},
        {{"--sock=/a", "--sock=/b", "ping"}, nullptr, "/b"},
        {{"--sock", "/c", "ping"}, nullptr, "/c"},
        {{"--sock=", "ping"}, "/run/q.sock", ""}, // given, if empty: the connect says why not
        {{"ping", "--sock=/d"}, "/run/q.sock", "/d"},
        {{"status", "--sock", "/e"}, nullptr, "/e"},
        {{"--sock=/a", "ping", "--sock=/f"}, nullptr, "/f"},
        {{"--so", "/g", "ping"}, nullptr, "/g"}, // a prefix that names one option
    };
    for (const sock_case& c : cases) {
        SCOPED_TRACE(std::string(c.args.back()) + " " + c.path);
        command_line line = parse(c.args, c.env);
        ASSERT_EQ(line.problem, "");
        EXPECT_EQ(line.sock_path, c.path);
        // Most rows begin with an option, so the first word cannot serve as the expected command.
        // Only the row that starts with "status" expects it; the others all name ping.
        EXPECT_EQ(line.command, c.args.front() == "status" ? "status" : "ping");
        EXPECT_TRUE(line.operands.empty());
    }
}

// Options are lifted out from between the words and the words keep their order: "tag 812 --timeout
// 9 mira" gives timeout 9 and the operands 812, mira. Only the first "--" is consumed; a later one
// is an ordinary operand, as are words after it that look like options.
TEST_F(CtlCommandLine, OptionsComeBeforeOrAfterTheCommandWordAndArgumentsKeepTheirOrder) {
    struct anywhere_case {
        std::vector<std::string_view> args;
        int timeout_s;
        std::string command;
        std::vector<std::string> operands;
    };
    const std::vector<anywhere_case> cases{
        {{"--timeout", "5", "ping"}, 5, "ping", {}},
        {{"ping", "--timeout=7"}, 7, "ping", {}},
        {{"tag", "812", "--timeout", "9", "mira"}, 9, "tag", {"812", "mira"}},
        {{"tag", "--ti=2", "812", "mira"}, 2, "tag", {"812", "mira"}},
        {{"classify", "camera", "bash"}, CTL_TIMEOUT_DEFAULT_S, "classify", {"camera", "bash"}},
        // "--" ends the options, before the command word as after it.
        {{"classify", "--", "-name", "--sock=/x", "--"},
         CTL_TIMEOUT_DEFAULT_S,
         "classify",
         {"-name", "--sock=/x", "--"}},
        {{"--", "classify", "--help"}, CTL_TIMEOUT_DEFAULT_S, "classify", {"--help"}},
        {{"tag", "812", "-", "--timeout=4"}, 4, "tag", {"812", "-"}}, // "-" is a word
        {{"help", "tag"}, CTL_TIMEOUT_DEFAULT_S, "help", {"tag"}},
    };
    for (const anywhere_case& c : cases) {
        SCOPED_TRACE(c.command + " " + std::to_string(c.operands.size()));
        command_line line = parse(c.args);
        ASSERT_EQ(line.problem, "");
        EXPECT_EQ(line.timeout_s, c.timeout_s);
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.operands, c.operands);
        // Holds for the row with "--sock=/x" behind "--" too: had it been read as an option, the
        // path would be /x and an operand would be missing.
        EXPECT_EQ(line.sock_path, DEFAULT_SOCK_PATH);
        // Checks the row "-- classify --help", where --help comes after the end of the options and
        // must arrive as an operand instead of asking for help.
        EXPECT_FALSE(line.help);
    }
}

// A command's own options are known only once its word has been read, so --no-legend before
// "agents" is unknown. --json is the exception: it may come before the word, and is judged against
// the command found afterwards.
TEST_F(CtlCommandLine, CommandOptionsBelongToTheirCommandAfterItsWord) {
    command_line agents = parse({"agents", "--no-legend"});
    EXPECT_EQ(agents.problem, "");
    EXPECT_TRUE(agents.no_legend);
    // The first list spells out its type because nested braces alone give the compiler nothing
    // from which to deduce the element type of the range.
    for (std::vector<std::string_view> args : {std::vector<std::string_view>{"--json", "status"},
                                               {"mode", "gaming", "--json"},
                                               {"agents", "--json"}}) {
        command_line json = parse(args);
        EXPECT_EQ(json.problem, "") << args.front();
        EXPECT_TRUE(json.json) << args.front();
    }
    // The option stands between two operands to show that it is removed without splitting or
    // reordering them: 12 and 13 remain.
    command_line dry = parse({"auto", "12", "--dry-run", "13"});
    EXPECT_EQ(dry.problem, "");
    EXPECT_TRUE(dry.dry_run);
    EXPECT_EQ(dry.operands, (std::vector<std::string>{"12", "13"}));

    struct foreign_case {
        std::vector<std::string_view> args;
        std::string command, problem;
    };
    // The expected command tells how far the parse came. It is empty where the problem lies before
    // the command word, and set where the option follows it or, for --json, where the refusal
    // needs the command's name. "-1" is read as an option, so a negative pid is refused here
    // before any operand check.
    const std::vector<foreign_case> cases{
        {{"--no-legend", "agents"}, "", "unknown option '--no-legend'"},
        {{"status", "--no-legend"}, "status", "unknown option '--no-legend'"},
        {{"classify", "--json", "x"},
         "classify",
         "--json is not for 'classify', which prints no JSON"},
        {{"--json", "send"}, "send", "--json is not for 'send', which prints no JSON"},
        {{"tag", "--dry-run", "1", "a"}, "tag", "unknown option '--dry-run'"},
        {{"classify", "--dry-run", "camera"}, "classify", "unknown option '--dry-run'"},
        {{"classify", "-x"}, "classify", "unknown option '-x'"},
        {{"mode", "--mode", "phone"}, "mode", "unknown option '--mode'"},
        {{"agents", "--json=yes"}, "agents", "--json takes no value"},
        {{"tag", "-1", "mira"}, "tag", "unknown option '-1'"},
    };
    for (const foreign_case& c : cases) {
        SCOPED_TRACE(c.problem);
        command_line line = parse(c.args);
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.problem, c.problem);
    }
}

// Help and version are accepted on either side of the command word, and the word is still recorded
// so that the right page can be chosen. They also lift the demand for a command or its arguments:
// "--help" alone and "run -h" report no problem.
TEST_F(CtlCommandLine, HelpAndVersionAnywhere) {
    struct flag_case {
        std::vector<std::string_view> args;
        bool help, version;
        std::string command;
    };
    const std::vector<flag_case> cases{
        {{"--help"}, true, false, ""},
        {{"-h"}, true, false, ""},
        {{"--version"}, false, true, ""},
        {{"--vers"}, false, true, ""},
        {{"tag", "--help"}, true, false, "tag"},
        {{"--help", "tag"}, true, false, "tag"},
        {{"ping", "--version"}, false, true, "ping"},
        {{"run", "-h"}, true, false, "run"},        // AGENT and PROGRAM are not needed then
        {{"run", "--version"}, false, true, "run"}, // nor for the version
        {{"help", "--help"}, true, false, "help"},
    };
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.command + (c.help ? " help" : " version"));
        command_line line = parse(c.args);
        EXPECT_EQ(line.problem, "");
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.version, c.version);
        EXPECT_EQ(line.command, c.command);
    }
}

// The bounds 1 and 3600 are both allowed, and 0 and 3601 are both refused. A missing option falls
// back to CTL_TIMEOUT_DEFAULT_S.
TEST_F(CtlCommandLine, TimeoutIsWholeSecondsWithinBounds) {
    EXPECT_EQ(parse({"ping"}).timeout_s, CTL_TIMEOUT_DEFAULT_S);
    EXPECT_EQ(parse({"--timeout=1", "ping"}).timeout_s, 1);
    EXPECT_EQ(parse({"--timeout=3600", "ping"}).timeout_s, 3600);
    // Each bad value is tried before and after the command word. The last has twenty digits and is
    // beyond what 64 bits can hold, so it must be refused as too large and not wrapped or clamped
    // into the range.
    for (std::string_view bad : {"--timeout=0", "--timeout=", "--timeout=-1", "--timeout=1.5",
                                 "--timeout=3601", "--timeout=99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(parse({bad, "ping"}).problem.find("--timeout wants"), std::string::npos);
        EXPECT_NE(parse({"ping", bad}).problem.find("--timeout wants"), std::string::npos);
    }
    // With --timeout as the last word there is no value to read, which gives the same complaint
    // about whole seconds, shown here in full with its bounds.
    EXPECT_EQ(parse({"ping", "--timeout"}).problem,
              "--timeout needs a whole number of seconds from 1 to 3600");
}

// Each line here has exactly one expected message, and user text inside it is shown escaped: the
// option byte 0x01 comes out as \x01 in four visible characters.
TEST_F(CtlCommandLine, RefuseUnknownOptionsAndCommandsAndMissingValues) {
    struct bad_case {
        std::vector<std::string_view> args;
        std::string problem;
    };
    // A shortened option must fit just one name: "--so" is taken as --sock elsewhere, but after
    // "run" the "--s" fits --sock and --strict and is refused with both listed. A longer word such
    // as "--socket" is no abbreviation at all. In "-xh" only the first unknown letter is reported.
    // Behind "--" even "--sock=/x" counts as a command word.
    const std::vector<bad_case> cases{
        {{"--bogus", "ping"}, "unknown option '--bogus'"},
        {{"--socket=/x", "ping"}, "unknown option '--socket=/x'"},
        {{"--sock"}, "--sock needs a path"},
        {{"ping", "--sock"}, "--sock needs a path"},
        {{}, "no command given"},
        {{"--timeout=7"}, "no command given"},
        {{"--"}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"PING"}, "unknown command 'PING'"},
        {{"--", "--sock=/x"}, "unknown command '--sock=/x'"},
        {{"run", "--s=/x", "mira", "--", "game"}, "ambiguous option '--s=/x' (--sock, --strict)"},
        {{"ping", "-xh"}, "unknown option '-x'"},
        {{"ping", "-\x01"}, "unknown option '-\\x01'"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.problem);
        EXPECT_EQ(parse(c.args).problem, c.problem);
    }
    // The first word that is no option is the command, known or not. "ping" behind it is not tried
    // instead, and the command stays empty.
    EXPECT_EQ(parse({"--sock=/a", "frob", "ping"}).command, ""); // the program's usage, then
}

// The order of the three parses is the test: the first stops in the middle of a word, the second
// must begin cleanly after it, and the third must not inherit the second's help flag.
TEST_F(CtlCommandLine, EachParseStartsAfresh) {
    // getopt keeps its place in globals, even inside a word of short options when it stopped.
    EXPECT_EQ(parse({"ping", "-xh"}).problem, "unknown option '-x'");
    // The first parse stopped at x with h still unread in "-xh". If that place were kept, this
    // parse would go on inside the old word instead of starting at "tag".
    command_line after = parse({"tag", "-h", "812"});
    EXPECT_EQ(after.problem, "");
    EXPECT_TRUE(after.help);
    EXPECT_EQ(after.operands, std::vector<std::string>{"812"});
    command_line again = parse({"tag", "812", "mira"});
    EXPECT_EQ(again.problem, "");
    EXPECT_EQ(again.operands, (std::vector<std::string>{"812", "mira"}));
    EXPECT_FALSE(again.help);
}

// With the variable obeyed, parsing would end at "ping", and "--sock=/p", "--timeout" and "5"
// would all turn up as operands. The empty operand list at the end rules that out.
TEST_F(CtlCommandLine, PosixlyCorrectChangesNothing) {
    // Under POSIXLY_CORRECT, getopt would stop at the command word unless told otherwise.
    ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
    command_line line = parse({"ping", "--sock=/p", "--timeout", "5"});
    // The variable is removed as soon as the parse is done, so that the tests that follow in this
    // process run without it.
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(line.problem, "");
    EXPECT_EQ(line.sock_path, "/p");
    EXPECT_EQ(line.timeout_s, 5);
    EXPECT_TRUE(line.operands.empty());
}

// Puts "run" in front of each argument list, so the cases start where the agent and run's own
// options start. No environment socket is passed, which is why the default path is expected unless
// a case gives --sock.
class CtlRunArgs : public ::testing::Test {
  protected:
    // The arguments after the command word "run".
    command_line parse(std::vector<std::string_view> args) {
        args.insert(args.begin(), "run");
        return parse_command_line(args, nullptr);
    }
};

// The agent is the only operand; the next word that is no option begins the program, and from
// there on nothing is interpreted. So "mira game --mode phone" leaves the mode empty and hands
// --mode phone to game, whereas "mira --mode gaming -- game" sets the mode. One "--" is consumed;
// a second becomes the program's name.
TEST_F(CtlRunArgs, SplitAgentOptionsAndProgram) {
    struct run_case {
        std::vector<std::string_view> args;
        std::string agent, mode;
        bool strict;
        std::vector<std::string> program;
        // The default lets the rows leave the socket out; only the row with "--sock /s" overrides
        // it.
        std::string sock = DEFAULT_SOCK_PATH;
    };
    const std::vector<run_case> cases{
        {{"mira", "--", "game", "-x"}, "mira", "", false, {"game", "-x"}},
        {{"mira", "game", "--mode", "phone"}, "mira", "", false, {"game", "--mode", "phone"}},
        {{"mira", "--mode", "gaming", "--", "game"}, "mira", "gaming", false, {"game"}},
        {{"--mode=phone", "mira", "--strict", "--", "game"}, "mira", "phone", true, {"game"}},
        {{"mira", "--", "--help"}, "mira", "", false, {"--help"}},
        {{"mira", "--", "--"}, "mira", "", false, {"--"}},
        // The program's arguments are its own, even those that quelvarkctl would take.
        {{"mira", "--", "ls", "--sock=x"}, "mira", "", false, {"ls", "--sock=x"}},
        {{"mira", "ls", "--sock=x", "--strict"}, "mira", "", false, {"ls", "--sock=x", "--strict"}},
        {{"--sock", "/s", "mira", "--strict", "--timeout=2", "game", "-h"},
         "mira",
         "",
         true,
         {"game", "-h"},
         "/s"},
        {{"mira", "--mo", "phone", "game"}, "mira", "phone", false, {"game"}},
    };
    for (const run_case& c : cases) {
        // Uses program.front(), so each row must name at least one program word.
        SCOPED_TRACE(c.program.front() + " " + std::to_string(c.program.size()));
        command_line line = parse(c.args);
        ASSERT_EQ(line.problem, "");
        EXPECT_EQ(line.command, "run");
        EXPECT_EQ(line.operands, std::vector<std::string>{c.agent});
        EXPECT_EQ(line.mode, c.mode);
        EXPECT_EQ(line.strict, c.strict);
        EXPECT_FALSE(line.help);
        EXPECT_EQ(line.program, c.program);
        EXPECT_EQ(line.sock_path, c.sock);
    }
}

// Run's needs are checked during parsing, since the program is not an ordinary operand. "-- game"
// has no agent: what follows "--" belongs to the program and is not taken as the agent's name.
// Only a part of each message is compared, so the rest of the wording may change.
TEST_F(CtlRunArgs, RefuseWhatCannotRun) {
    struct bad_case {
        std::vector<std::string_view> args;
        std::string problem_part;
    };
    const std::vector<bad_case> cases{
        {{}, "an agent and a program are needed"},
        {{"--", "game"}, "an agent and a program are needed"},
        {{"mira"}, "a program to run is needed"},
        {{"mira", "--"}, "a program to run is needed"},
        {{"mira", "--mode", "turbo", "--", "game"}, "unknown mode 'turbo'"},
        {{"mira", "--mode=", "--", "game"}, "unknown mode ''"},
        {{"mira", "--mode"}, "--mode needs"},
        {{"mira", "--frob", "--", "game"}, "unknown option '--frob'"},
        {{"mi ra", "--", "game"}, "white space"},
        {{"mira\nMODE gaming", "--", "game"}, "white space"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.problem_part);
        command_line line = parse(c.args);
        // The command remains known although the line is refused, unlike after an unknown command
        // word, where it is empty.
        EXPECT_EQ(line.command, "run");
        EXPECT_NE(line.problem.find(c.problem_part), std::string::npos) << line.problem;
    }
    // Here --help comes before the "--" and is quelvarkctl's own; in "mira -- --help" of the test
    // above the same word is the program to run.
    EXPECT_TRUE(parse({"mira", "--help", "--", "game"}).help);
}

// Each reply line read once, as libquelvark reads it: what became of the request, the exit
// status, and what is shown; a PONG is done for every command but `run`'s TAG, which wants more.
TEST(CtlReply, KindsAndExitStatuses) {
    struct reply_case {
        std::string line;
        fate result;
        int status;
        bool pong = false;
    };
    // The first word must match whole and in capitals: "OK done" is done, but "OKAY", "ok" and
    // "PONG!" are unknown. A bare ERR is still a refusal. An unrecognised line exits with
    // CTL_EXIT_NO_REPLY, the same status as if no usable reply had come, although the outcome does
    // record that one arrived.
    const std::vector<reply_case> cases{
        {"OK", fate::done, CTL_EXIT_OK},
        {"PONG", fate::done, CTL_EXIT_OK, true},
        {"OK queued (split-brain)", fate::queued, CTL_EXIT_QUEUED},
        {"OK done", fate::done, CTL_EXIT_OK},
        {"ERR unknown agent 'x'", fate::not_taken, CTL_EXIT_REFUSED},
        {"ERR unknown command", fate::not_taken, CTL_EXIT_REFUSED},
        {"ERR", fate::not_taken, CTL_EXIT_REFUSED},
        {"OKAY", fate::unknown, CTL_EXIT_NO_REPLY},
        {"ERROR", fate::unknown, CTL_EXIT_NO_REPLY},
        {"PONG!", fate::unknown, CTL_EXIT_NO_REPLY},
        {"", fate::unknown, CTL_EXIT_NO_REPLY},
        {"ok", fate::unknown, CTL_EXIT_NO_REPLY},
        {"ERR \x1b[2J", fate::not_taken, CTL_EXIT_REFUSED},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.line);
        // The line is passed with its length, so the empty row is a line of zero bytes and not a
        // missing one.
        quelvark_result result = quelvark_reply_result(c.line.data(), c.line.size());
        request_outcome outcome = reply_outcome(result, c.line);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.exit_status, c.status);
        EXPECT_TRUE(outcome.replied);
        EXPECT_EQ(outcome.reply, printable(c.line));
        // The problem text is filled only for a refused or unrecognised reply. A queued request is
        // not a failure, though its exit status differs from CTL_EXIT_OK.
        bool failed = c.result == fate::not_taken || c.result == fate::unknown;
        EXPECT_EQ(outcome.problem, failed ? printable(c.line) : "");
        // The last argument set to false means that a PONG does not settle the request. Only the
        // PONG row changes by it, from done to unknown; every other reply is judged as before.
        request_outcome for_run = reply_outcome(result, c.line, nullptr, std::nullopt, false);
        EXPECT_EQ(for_run.result, c.pong ? fate::unknown : c.result);
        EXPECT_EQ(for_run.exit_status, c.pong ? CTL_EXIT_NO_REPLY : c.status);
        // What came of a reply of several lines is shown instead of its first line.
        EXPECT_EQ(reply_outcome(result, c.line, nullptr, "x\ty\n").reply, "x\\ty\\n");
    }
}

// The two refusals that concern the process a TAG or UNTAG names are told in plain words,
// according to how the request named it; every other reply is left to be shown as it is.
TEST(CtlReply, ProcessRefusalsSayWhatHappenedToTheProcess) {
    // The two ways a request can name its process: through a pidfd, with no error, or by number,
    // with pidfd_error keeping the reason why no pidfd was to be had. The message for the same
    // refusal depends on which it was.
    const process_naming by_pidfd{.pid = 812, .by_pidfd = true, .pidfd_error = 0};
    const process_naming by_number{.pid = 907, .by_pidfd = false, .pidfd_error = ESRCH};
    struct refusal_case {
        std::string_view line;
        process_naming naming;
        std::optional<std::string> message;
    };
    // PID_NAMESPACE_REPLY stands here twice. With a pidfd the process itself is out of the
    // daemon's sight; with a number only the number is useless there, so the message adds why the
    // pidfd failed. That reason comes from strerror() because its wording belongs to the C
    // library.
    const std::vector<refusal_case> cases{
        {reply_line(NO_SUCH_PROCESS_REPLY), by_pidfd, "process 812 has ended"},
        {reply_line(PID_NAMESPACE_REPLY), by_pidfd,
         "the daemon cannot see process 812 (it runs in another pid namespace)"},
        {reply_line(PID_NAMESPACE_REPLY), by_number,
         "the daemon cannot take process 907 by its number from another pid namespace, and no "
         "pidfd of it could be opened: " +
             std::string(strerror(ESRCH))},
        {reply_line(PERMISSION_DENIED_REPLY), by_pidfd, std::nullopt},
        {reply_line(BAD_DESCRIPTOR_REPLY), by_pidfd, std::nullopt},
        {reply_line(KERNEL_REFUSED_REPLY), by_number, std::nullopt},
        {"ERR pid namespace differs!", by_pidfd, std::nullopt},
        {"OK", by_pidfd, std::nullopt},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(process_refusal(c.line, c.naming), c.message);
    }
}

// A pidfd is opened where the process exists, close-on-exec, and closed by its one owner; where
// none can be had the naming says why, for the request then names the process by number.
TEST(CtlPidfd, OpensTheProcessOrSaysWhyNot) {
    // Kept outside the block so that the descriptor's number can still be tested after its owner
    // is gone.
    int fd = -1;
    {
        process_pidfd opened(getpid());
        if (opened.naming.pidfd_error == ENOSYS) GTEST_SKIP() << "no pidfd_open (Linux < 5.3)";
        ASSERT_GE(opened.fd, 0) << strerror(opened.naming.pidfd_error);
        EXPECT_TRUE(opened.naming.by_pidfd);
        EXPECT_EQ(opened.naming.pid, getpid());
        EXPECT_EQ(fcntl(opened.fd, F_GETFD), FD_CLOEXEC);
        // After the move the source must hold -1. Both objects are destroyed at the end of this
        // block, and if both kept the number it would be closed twice, the second time perhaps on
        // a descriptor opened meanwhile elsewhere. Reading the moved-from object is therefore
        // deliberate.
        process_pidfd moved(std::move(opened));
        EXPECT_EQ(opened.fd, -1);
        fd = moved.fd;
    }
    // fcntl() fails on a number that is not open. Nothing between the end of the block and this
    // line may open a descriptor, or the kernel could hand out the same number again and the check
    // would fail.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the pidfd outlived its owner";

    // Failure leaves a usable naming: the pid is still recorded, by_pidfd is false and the error
    // says why, which is what process_refusal() needs for its message about a number.
    process_pidfd none(CTL_PID_MAX); // above every pid_max the kernel allows
    EXPECT_EQ(none.fd, -1);
    EXPECT_FALSE(none.naming.by_pidfd);
    EXPECT_EQ(none.naming.pid, CTL_PID_MAX);
    EXPECT_EQ(none.naming.pidfd_error, ESRCH);
}

TEST(CtlAgents, ReadWithTheDaemonsParser) {
    // Five lines give three agents, because the "mode:" and "tags:" lines are not agent lines.
    // Leading blanks and a tab are accepted, and the role is the first word after "role=", even
    // past a space: "role= worker extra" gives worker. An id too large for 32 bits becomes -1 and
    // the agent is kept.
    std::vector<quelvark_agent> agents = agents_from_status("mode: phone\n"
                                                            "1 brood-00 role=sched\n"
                                                            "  2\tmira role= worker extra\n"
                                                            "tags:\n"
                                                            "99999999999 big role=r\n");
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[1].id, 2);
    EXPECT_STREQ(agents[1].name, "mira");
    EXPECT_STREQ(agents[1].role, "worker");
    EXPECT_EQ(agents[2].id, -1);

    std::string many;
    // Three lines more than the limit are offered, and the result stops at exactly
    // QUELVARK_AGENTS_MAX without failing.
    for (size_t i = 1; i <= QUELVARK_AGENTS_MAX + 3; ++i)
        many += std::to_string(i) + " a" + std::to_string(i) + " role=r\n";
    EXPECT_EQ(agents_from_status(many).size(), size_t{QUELVARK_AGENTS_MAX});
    EXPECT_TRUE(agents_from_status("").empty());
}

// A column is as wide as its widest cell, the heading included, plus two spaces. The longest name
// here has 18 characters, so ROLE starts 20 after NAME. The last column is not padded, and an
// empty list still prints the heading.
TEST(CtlAgents, TableAlignsColumns) {
    std::vector<quelvark_agent> agents{agent(1, "brood-00", "sched"), agent(2, "mira", "worker"),
                                       agent(-1, "a-rather-long-name", "x")};
    EXPECT_EQ(agents_table(agents), "ID  NAME                ROLE\n"
                                    "1   brood-00            sched\n"
                                    "2   mira                worker\n"
                                    "-1  a-rather-long-name  x\n");
    EXPECT_EQ(agents_table({}), "ID  NAME  ROLE\n");
    const std::string rlo = "\xe2\x80\xae", csi = "\xc2\x9b"; // U+202E, U+009B
    // Widths are taken from the text as shown, not from the raw bytes. The second name is 7 bytes,
    // but its three escaped bytes take 12 characters and "evil" four more, so the column is 16
    // wide plus two.
    std::vector<quelvark_agent> odd{agent(1, "ctl\x01x", "r\x7f"),
                                    agent(2, rlo + "evil", csi + "2J\xff")};
    EXPECT_EQ(agents_table(odd), "ID  NAME              ROLE\n"
                                 "1   ctl\\x01x          r\\x7f\n"
                                 "2   \\xe2\\x80\\xaeevil  \\xc2\\x9b2J\\xff\n");
}

// The text "\x7f" and the byte 0x7f would read alike if a backslash were shown as it is.
TEST(CtlAgents, TableWritesABackslashDoubledSoNoTextReadsAsAnEscape) {
    // The first name is the five characters a\x7f typed out and appears with its backslash
    // doubled; the second is the letter a and the byte 0x7f and appears with a single one. In the
    // third, the cut-off sequence e2 80 is escaped byte by byte beside a real backslash.
    std::vector<quelvark_agent> agents{agent(1, "a\\x7f", "r\\"), agent(2, "a\x7f", "\\\\"),
                                       agent(3, "\xff\\\xe2\x80", "x")};
    EXPECT_EQ(agents_table(agents), "ID  NAME            ROLE\n"
                                    "1   a\\\\x7f          r\\\\\n"
                                    "2   a\\x7f           \\\\\\\\\n"
                                    "3   \\xff\\\\\\xe2\\x80  x\n");
    EXPECT_NE(table_cell("a\\x7f"), table_cell("a\x7f"));
    EXPECT_EQ(table_cell("plain"), "plain");
}

// Without the heading, only the entries decide the widths: the waiting column shrinks from the
// width of WAITED to that of "37s". Empty lists give an empty string, also for pending_table(),
// which with its legend prints a sentence instead. A script reading the output then sees no line
// at all.
TEST(CtlTables, NoLegendLeavesOutTheHeadingAndNothingElse) {
    std::vector<quelvark_agent> agents{agent(12, "brood-00", "sched"), agent(3, "m", "w")};
    EXPECT_EQ(agents_table(agents, false), "12  brood-00  sched\n"
                                           "3   m         w\n");
    EXPECT_EQ(agents_table({}, false), "");
    const std::vector<quelvark_pending_action> entries{pending(37, "TAG 812 mira"),
                                                       pending(5, "MODE gaming")};
    EXPECT_EQ(pending_table(entries, false), "37s  TAG 812 mira\n"
                                             "5s   MODE gaming\n");
    EXPECT_EQ(pending_table({}, false), "");
}

// Every status line appears in "lines", while "agents" repeats only those that parse as agents.
// The final line feed ends a line and adds no empty one, and a last line without it still counts.
// Each object ends in one line feed, so that it fills one line of output.
TEST(CtlJson, StatusAndRepliesAsOneObjectALine) {
    EXPECT_EQ(status_json("mode phone\n1 brood-00 role=sched\n2 m\\\"x role=w\n"),
              "{\"lines\": [\"mode phone\", \"1 brood-00 role=sched\", \"2 m\\\\\\\"x role=w\"], "
              "\"agents\": [{\"id\": 1, \"name\": \"brood-00\", \"role\": \"sched\"}, "
              "{\"id\": 2, \"name\": \"m\\\\\\\"x\", \"role\": \"w\"}]}\n");
    EXPECT_EQ(status_json(""), "{\"lines\": [], \"agents\": []}\n");
    EXPECT_EQ(status_json("no final line feed"),
              "{\"lines\": [\"no final line feed\"], \"agents\": []}\n");
    EXPECT_EQ(reply_json("MODE gaming", "OK queued (split-brain)", true),
              "{\"request\": \"MODE gaming\", \"reply\": \"OK queued (split-brain)\", "
              "\"queued\": true}\n");
    EXPECT_EQ(reply_json("PING", "PONG", false),
              "{\"request\": \"PING\", \"reply\": \"PONG\", \"queued\": false}\n");
}

// Entries are separated by commas with none after the last, and an empty list is "[]" on one line.
// An id of -1 is written as it is, not left out.
TEST(CtlAgents, JsonListsEveryAgent) {
    std::vector<quelvark_agent> agents{agent(1, "brood-00", "sched"), agent(-1, "mira", "worker")};
    EXPECT_EQ(agents_json(agents), "[\n"
                                   "  {\"id\": 1, \"name\": \"brood-00\", \"role\": \"sched\"},\n"
                                   "  {\"id\": -1, \"name\": \"mira\", \"role\": \"worker\"}\n"
                                   "]\n");
    EXPECT_EQ(agents_json({}), "[]\n");
}

TEST(CtlJsonString, EscapesWhatJsonForbidsAndKeepsValidUtf8) {
    struct json_case {
        std::string bytes, json;
    };
    // Each byte that is not part of valid UTF-8 is replaced on its own by U+FFFD, the bytes ef bf
    // bd. So the two bytes c0 af give two replacements, the surrogate ed a0 80 three, and f4 90 80
    // 80 four. The C1 controls end at c2 9f; the next character, c2 a0, is kept.
    const std::vector<json_case> cases{
        {"mira", "\"mira\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"a\nb\tc\x01\x1f", "\"a\\nb\\tc\\u0001\\u001f\""},
        // What a terminal would act on, JSON allows as it is: written \u as well.
        {"\x7f", "\"\\u007f\""},
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\"\\u0080\\u009b\\u009f\""},         // C1
        {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\"\\u061c\\u200e\\u200f\""}, // bidi marks
        {"abc\xe2\x80\xae"
         "fed\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9",
         "\"abc\\u202efed\\u202a\\u202c\\u2066\\u2069\""},    // overrides, embeddings, isolates
        {"\xc2\xa0\xe2\x80\xaf", "\"\xc2\xa0\xe2\x80\xaf\""}, // beside them: printable
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                   // two-byte sequence
        {"\xe2\x82\xac\xf0\x9f\x8e\xae", "\"\xe2\x82\xac\xf0\x9f\x8e\xae\""}, // three and four
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},                                                      // not UTF-8 at all
        {"\x80", "\"\xef\xbf\xbd\""},                                 // a stray continuation byte
        {"caf\xc3", "\"caf\xef\xbf\xbd\""},                           // cut short (at 31 bytes)
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                 // overlong '/'
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // a surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // > U+10FFFF
    };
    for (const json_case& c : cases) {
        SCOPED_TRACE(printable(c.bytes));
        EXPECT_EQ(json_string(c.bytes), c.json);
    }
}

TEST(CtlPending, TableAndJsonShowEachActionSafely) {
    const std::vector<quelvark_pending_action> entries{pending(3725, "TAG 812 mira"),
                                                       pending(0, "TAG 9 a\\x1b\"b"),
                                                       pending(12, "UNTAG 7\x1b[2J")};
    EXPECT_EQ(pending_table(entries), "WAITED  ACTION\n"
                                      "3725s   TAG 812 mira\n"
                                      "0s      TAG 9 a\\\\x1b\"b\n"
                                      "12s     UNTAG 7\\x1b[2J\n");
    EXPECT_EQ(pending_json(entries), "[\n"
                                     "  {\"seconds\": 3725, \"action\": \"TAG 812 mira\"},\n"
                                     "  {\"seconds\": 0, \"action\": \"TAG 9 a\\\\x1b\\\"b\"},\n"
                                     "  {\"seconds\": 12, \"action\": \"UNTAG 7\\u001b[2J\"}\n"
                                     "]\n");
    EXPECT_EQ(pending_table({}), "No actions are queued for the kernel.\n");
    EXPECT_EQ(pending_json({}), "[]\n");
}

// A word inside the name is enough for a suggestion: "camera-test" yields one. A name holding both
// "game" and "camera" gets the gaming suggestion. The name is shown escaped in the line but
// classified as given.
TEST(CtlClassify, LinesNameTheSuggestionOrItsAbsence) {
    EXPECT_EQ(classify_line("camera-test"), "camera-test: agent paintr, mode phone");
    EXPECT_EQ(classify_line("steamwebhelper"), "steamwebhelper: agent brood-00, mode gaming");
    EXPECT_EQ(classify_line("bash"), "bash: no suggestion");
    EXPECT_EQ(classify_line(""), ": no suggestion");
    EXPECT_EQ(classify_line("game\ncamera"), "game\\ncamera: agent brood-00, mode gaming");
    // The classifier reads a C string: what follows a NUL is not part of the name.
    EXPECT_FALSE(suggest_for(std::string("bash\0camera", 11)));
}

// The plan keeps one step for each target, in order, even where nothing is suggested, so that
// plan[i] always belongs to targets[i]. Within a step the TAG comes before the MODE.
TEST(CtlAutoPlan, TagsEachSuggestedProcessAndSetsTheModeWhenItChanges) {
    const std::vector<auto_target> targets{
        {100, "camera-test"}, {101, "bash"}, {102, "mms-service"}, {103, "gamed"}, {104, "dialer"},
    };
    // The last mode set is carried along the list. Target 100 sets phone, 101 suggests nothing and
    // leaves it alone, 103 changes to gaming, and 104 has to set phone again. The first suggestion
    // always sends its mode, as none has been set before it.
    std::vector<auto_step> plan = plan_auto(targets);
    ASSERT_EQ(plan.size(), targets.size());
    const std::vector<std::vector<std::string>> expected{
        {"TAG 100 paintr", "MODE phone"},
        {},
        {"TAG 102 mira"}, // phone already
        {"TAG 103 brood-00", "MODE gaming"},
        {"TAG 104 mira", "MODE phone"},
    };
    for (size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(targets[i].name);
        EXPECT_EQ(plan[i].target.pid, targets[i].pid);
        EXPECT_EQ(plan[i].requests, expected[i]);
    }
    EXPECT_TRUE(plan_auto({}).empty());
}

TEST(CtlHelp, EveryCommandIsListedAndHasAHelpPageOfItsOwn) {
    std::string help = program_help_text();
    EXPECT_TRUE(help.starts_with(program_usage()));
    std::vector<std::string> names;
    for (const command_info& command : all_commands()) {
        const std::string name(command.name);
        SCOPED_TRACE(name);
        names.push_back(name);
        // Searching for the line feed and two spaces as well finds the name only at the start of
        // an indented line, not in the middle of some other text.
        EXPECT_NE(help.find("\n  " + name), std::string::npos);
        // Asked for after the command's word, --help shows the command's own page.
        command_line line =
            parse_command_line(std::vector<std::string_view>{name, "--help"}, nullptr);
        EXPECT_EQ(line.problem, "");
        EXPECT_TRUE(line.help);
        EXPECT_EQ(line.command, name);
        std::string own = command_help_text(command);
        EXPECT_TRUE(own.starts_with(usage_line(command))) << own;
        // The summary is compared from its second character on, so the page may begin it with a
        // different capital. A command with an empty summary would make substr() throw.
        EXPECT_NE(own.find(command.summary.substr(1)), std::string::npos) << own;
        // Only the commands that talk to the daemon take its socket.
        bool offline = name == "classify" || name == "help";
        EXPECT_EQ(command.talks_to_daemon, !offline);
        // Compares two truths, so it checks both directions: an offline command's page must not
        // mention --sock, and every other page must.
        EXPECT_EQ(own.find("--sock") == std::string::npos, offline) << own;
    }
    // Sorted first, so the table may keep an order of its own. The list below is complete: a
    // command added to the table fails here until its name is added too.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"agents", "auto", "classify", "help", "mode", "pending",
                                        "ping", "run", "send", "status", "tag", "untag"}));
    EXPECT_EQ(find_command("PING"), nullptr);
    // The program's help names the default socket that this build chose.
    EXPECT_NE(help.find(std::string("else\n                     ") + DEFAULT_SOCK_PATH + "\n"),
              std::string::npos)
        << help;
}

// Square brackets mark what may be left out and "..." what may be repeated. [--sock=PATH] appears
// only for commands that talk to the daemon. The lines are not exhaustive: agents and mode accept
// --json, and --timeout stands only in the program's own usage.
TEST(CtlHelp, UsageLinesShowEachCommandsArgumentsAndOptions) {
    struct usage_case {
        std::string_view command, usage;
    };
    const std::vector<usage_case> cases{
        {"ping", "usage: quelvarkctl [--sock=PATH] ping\n"},
        {"agents", "usage: quelvarkctl [--sock=PATH] agents [--no-legend]\n"},
        {"pending", "usage: quelvarkctl [--sock=PATH] pending [--no-legend]\n"},
        {"tag", "usage: quelvarkctl [--sock=PATH] tag PID AGENT\n"},
        {"mode", "usage: quelvarkctl [--sock=PATH] mode phone|gaming\n"},
        {"classify", "usage: quelvarkctl classify NAME...\n"},
        {"auto", "usage: quelvarkctl [--sock=PATH] auto PID... [--dry-run]\n"},
        {"run", "usage: quelvarkctl [--sock=PATH] run AGENT [--mode phone|gaming] [--strict] -- "
                "PROGRAM [ARGS...]\n"},
        {"help", "usage: quelvarkctl help [COMMAND]\n"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.command);
        const command_info* command = find_command(c.command);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(usage_line(*command), c.usage);
    }
    EXPECT_EQ(program_usage(),
              "usage: quelvarkctl [--sock=PATH] [--timeout=SECONDS] COMMAND [ARGS]\n");
}

// The expected numbers are built from the protocol's constants, so changing a constant without the
// help text following fails here. The line breaks inside the phrases are part of the match, which
// means that rewrapping the text fails too. The seconds come from an integer division, which drops
// any fraction.
TEST(CtlHelp, LimitsAreTheProtocols) {
    struct limit_case {
        std::string_view command;
        std::string says;
    };
    const std::vector<limit_case> cases{
        {"tag", "most " + std::to_string(WORD_MAX) + " bytes, without white space"},
        {"send", "longer than " + std::to_string(REQUEST_LINE_MAX) + " bytes is\nnot sent"},
        {"send", "comes for " + std::to_string(STALL_BOUND_MS / 1000) + " seconds.\n"},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.says);
        std::string help = command_help_text(*find_command(c.command));
        EXPECT_NE(help.find(c.says), std::string::npos) << help;
    }
}

// The program's help and each command's, in the table's order, each after a line "----", as
// tests/quelvarkctl_help.txt holds them with the build's default socket written
// @DEFAULT_SOCK_PATH@.
TEST(CtlHelp, EveryHelpTextIsAsWritten) {
    // Opened in binary so that the comparison is byte for byte, line endings included.
    std::ifstream in(QUELVARKCTL_HELP_TEXTS, std::ios::binary);
    ASSERT_TRUE(in) << QUELVARKCTL_HELP_TEXTS;
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function instead of a string.
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string texts = program_help_text();
    for (const command_info& command : all_commands())
        texts += "----\n" + command_help_text(command);
    const std::string sock = DEFAULT_SOCK_PATH, placeholder = "@DEFAULT_SOCK_PATH@";
    // Replaces the path only where it ends a line, and puts back the line feed by not touching it.
    // Each round removes one occurrence, and the loop ends when none is left at a line's end.
    for (size_t at; (at = texts.find(sock + "\n")) != std::string::npos;)
        texts.replace(at, sock.size(), placeholder);
    EXPECT_EQ(texts, expected);
}

// The definitions take the place of the whole line together with its line feed, so they bring
// their own ending. The same text inside a comment is left as it stands.
TEST(CtlCompletion, TheTemplatesDefinitionsLineIsReplaced) {
    const std::string line(COMPLETION_DEFINITIONS_LINE);
    for (completion_shell shell :
         {completion_shell::bash, completion_shell::zsh, completion_shell::fish}) {
        std::optional<std::string> script =
            completion_script(shell, "# head\n" + line + "\n# " + line + " in a comment stays\n");
        ASSERT_TRUE(script);
        EXPECT_EQ(*script, "# head\n" + completion_definitions(shell) + "# " + line +
                               " in a comment stays\n");
        // A template that ends with the line and has no line feed after it is accepted as well.
        EXPECT_EQ(completion_script(shell, line), completion_definitions(shell));
        // The line must stand alone and exact. Without it, behind "# ", or with one trailing
        // space, there is no script at all rather than one that lacks its definitions.
        for (std::string without : {std::string("# head\n"), "# " + line + "\n", line + " \n"})
            EXPECT_FALSE(completion_script(shell, without)) << without;
    }
}

// The dispatcher checks every command's operands from its row: a row that needs an operand says
// what is missing, one word too many is named, and each operand is checked by its kind.
TEST(CommandTable, EveryRowsOperandCountIsCheckedByTheDispatcher) {
    // Gives an operand that passes the check for its kind. An index past the row's end uses the
    // last kind, the one that repeats. The row must have at least one operand, because size() - 1
    // would wrap around on an empty one; the loops below never call it for such a row.
    auto valid = [](const command_info& command, size_t at) {
        switch (command.operands[std::min(at, command.operands.size() - 1)].kind) {
        case operand_kind::mode:
            return std::string("phone");
        case operand_kind::command:
            return std::string("ping");
        default: // a pid, an agent, a name
            return std::string("1");
        }
    };
    for (const command_info& command : all_commands()) {
        SCOPED_TRACE(std::string(command.name));
        size_t least = 0;
        bool open_ended = false;
        // Counts the fewest words the row accepts: an optional operand adds none, a repeated one
        // adds one. So "tag PID AGENT" needs two, "auto PID..." one and open-ended, and "help
        // [COMMAND]" none.
        for (const operand& each : command.operands) {
            least += each.count == operand_count::optional ? 0 : 1;
            open_ended = open_ended || each.count == operand_count::one_or_more;
        }
        std::vector<std::string> operands;
        for (size_t at = 0; at < least; ++at)
            operands.push_back(valid(command, at));
        EXPECT_EQ(operands_problem(command, operands), std::nullopt);
        // Rows that need nothing are passed over, since there is no last operand to take away and
        // end() - 1 would be invalid on an empty list.
        if (least > 0) {
            std::optional<std::string> missing = operands_problem(
                command, std::vector<std::string>(operands.begin(), operands.end() - 1));
            ASSERT_TRUE(missing);
            EXPECT_FALSE(missing->empty());
        }
        // A row whose operand repeats has no upper count, so the checks for one word too many do
        // not apply to it.
        if (open_ended) continue;
        // Adds the optional operands, so that the next word pushed is really the first one too
        // many.
        while (operands.size() < command.operands.size())
            operands.push_back(valid(command, operands.size()));
        EXPECT_EQ(operands_problem(command, operands), std::nullopt);
        // The surplus word is also invalid in itself, which shows that the count is what gets
        // reported. Rows with a too_many text of their own answer with it; the others name the
        // word, with its ESC byte escaped.
        operands.push_back("\x1b[2J");
        EXPECT_EQ(operands_problem(command, operands), command.too_many.empty()
                                                           ? "unexpected argument '\\x1b[2J'"
                                                           : std::string(command.too_many));
    }
    struct value_case {
        std::string_view command;
        std::vector<std::string> operands;
        std::optional<std::string> problem;
    };
    // Each operand is checked, not just the first: in "auto 1 2 x" the third is the one named.
    // Names for classify are not restricted, even to printable text. For run only the agent is an
    // operand here; its program is kept apart in command_line.
    const std::vector<value_case> cases{
        {"tag", {"0", "mira"}, "'0' is not a process id (want a number from 1 to 2147483647)"},
        {"tag", {"1", "mi ra"}, "the agent holds white space or a control character: 'mi ra'"},
        {"untag",
         {"1\nUNTAG 2"},
         "'1\\nUNTAG 2' is not a process id (want a number from 1 to "
         "2147483647)"},
        {"mode", {"turbo"}, "unknown mode 'turbo' (want phone or gaming)"},
        {"auto", {"1", "2", "x"}, "'x' is not a process id (want a number from 1 to 2147483647)"},
        {"help", {"nope"}, "unknown command 'nope'"},
        {"classify", {"-x", "\x1b"}, std::nullopt},
        {"run", {"mira"}, std::nullopt},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.problem.value_or("no problem"));
        EXPECT_EQ(operands_problem(*find_command(c.command), c.operands), c.problem);
    }
}
