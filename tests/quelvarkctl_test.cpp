// The pure pieces of quelvarkctl: argument checks, reply reading, the agents' table and JSON,
// the `auto` plan and the help texts.

#include "ctl_agents.h"
#include "ctl_args.h"
#include "ctl_help.h"
#include "ctl_plan.h"
#include "ctl_reply.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {
agent_rec agent(int32_t id, std::string_view name, std::string_view role) {
    agent_rec rec{};
    rec.id = id;
    name.copy(rec.name, WORD_MAX);
    role.copy(rec.role, WORD_MAX);
    return rec;
}
} // namespace

TEST(CtlPid, AcceptsOnlyDecimalNumbersFromOneTo2147483647) {
    struct pid_case {
        std::string text;
        std::optional<int32_t> pid;
    };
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
        SCOPED_TRACE(printable(c.text));
        EXPECT_EQ(parse_pid(c.text), c.pid);
    }
}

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
        EXPECT_EQ(agent_problem(c.agent).empty(), c.ok) << agent_problem(c.agent);
    }
}

TEST(CtlMode, IsPhoneOrGamingExactly) {
    EXPECT_TRUE(is_mode("phone"));
    EXPECT_TRUE(is_mode("gaming"));
    for (std::string_view word : {"", "Phone", "GAMING", "gaming ", "turbo", "phone\n"})
        EXPECT_FALSE(is_mode(word)) << printable(word);
}

TEST(CtlPrintable, ShowsControlBytesEscapedAndKeepsTheRest) {
    EXPECT_EQ(printable("mira\nMODE\tx\r\x01\x7f"), "mira\\nMODE\\tx\\r\\x01\\x7f");
    EXPECT_EQ(printable("caf\xc3\xa9 \"q\""), "caf\xc3\xa9 \"q\"");
}

class CtlGlobalOptions : public ::testing::Test {
  protected:
    std::optional<global_options> parse(std::vector<std::string_view> args,
                                        const char* env_sock = nullptr) {
        problem.clear();
        return parse_global_options(args, env_sock, problem);
    }
    std::string problem;
};

TEST_F(CtlGlobalOptions, SocketPathIsTheLastOptionThenTheEnvironmentThenTheDefault) {
    struct sock_case {
        std::vector<std::string_view> args;
        const char* env;
        std::string path;
    };
    const std::vector<sock_case> cases{
        {{"ping"}, nullptr, "/dev/socket/quelvark"},
        {{"ping"}, "/run/q.sock", "/run/q.sock"},
        {{"ping"}, "", ""}, // an empty value is taken as given, as the daemon does
        {{"--sock=/a", "ping"}, "/run/q.sock", "/a"},
        {{"--sock=/a", "--sock=/b", "ping"}, nullptr, "/b"},
        {{"--sock", "/c", "ping"}, nullptr, "/c"},
        {{"--sock=", "ping"}, "/run/q.sock", ""},
    };
    for (const sock_case& c : cases) {
        SCOPED_TRACE(c.path);
        std::optional<global_options> options = parse(c.args, c.env);
        ASSERT_TRUE(options) << problem;
        EXPECT_EQ(options->sock_path, c.path);
        EXPECT_EQ(options->command_at, c.args.size() - 1);
    }
}

TEST_F(CtlGlobalOptions, StopAtTheCommandWord) {
    // Options after the command word belong to the command.
    std::optional<global_options> options = parse({"tag", "--sock=/x", "--help"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->command_at, 0u);
    EXPECT_EQ(options->sock_path, "/dev/socket/quelvark");
    EXPECT_FALSE(options->help);

    options = parse({"--timeout=7"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->timeout_s, 7);
    EXPECT_EQ(options->command_at, 1u); // no command
}

TEST_F(CtlGlobalOptions, TimeoutIsWholeSecondsWithinBounds) {
    EXPECT_EQ(parse({"ping"})->timeout_s, CTL_TIMEOUT_DEFAULT_S);
    EXPECT_EQ(parse({"--timeout=1", "ping"})->timeout_s, 1);
    EXPECT_EQ(parse({"--timeout=3600", "ping"})->timeout_s, 3600);
    for (std::string_view bad : {"--timeout=0", "--timeout=", "--timeout=-1", "--timeout=1.5",
                                 "--timeout=3601", "--timeout=99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse({bad, "ping"}));
        EXPECT_NE(problem.find("--timeout"), std::string::npos);
    }
}

TEST_F(CtlGlobalOptions, RefuseUnknownOptionsAndAMissingPath) {
    EXPECT_FALSE(parse({"--bogus", "ping"}));
    EXPECT_EQ(problem, "unknown option '--bogus'");
    EXPECT_FALSE(parse({"--socket=/x", "ping"}));
    EXPECT_FALSE(parse({"--sock"}));
    EXPECT_EQ(problem, "--sock needs a path");
    EXPECT_TRUE(parse({"--help"})->help);
    EXPECT_TRUE(parse({"-h"})->help);
    EXPECT_TRUE(parse({"--version"})->version);
}

class CtlRunArgs : public ::testing::Test {
  protected:
    std::optional<run_options> parse(std::vector<std::string_view> args) {
        problem.clear();
        return parse_run_args(args, problem);
    }
    std::string problem;
};

TEST_F(CtlRunArgs, SplitAgentOptionsAndProgram) {
    struct run_case {
        std::vector<std::string_view> args;
        std::string agent, mode;
        bool strict;
        size_t program_at;
    };
    const std::vector<run_case> cases{
        {{"mira", "--", "game", "-x"}, "mira", "", false, 2},
        {{"mira", "game", "--mode", "phone"}, "mira", "", false, 1}, // the program's arguments
        {{"mira", "--mode", "gaming", "--", "game"}, "mira", "gaming", false, 4},
        {{"--mode=phone", "mira", "--strict", "--", "game"}, "mira", "phone", true, 4},
        {{"mira", "--", "--help"}, "mira", "", false, 2},
        {{"mira", "--", "--"}, "mira", "", false, 2},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.program_at);
        std::optional<run_options> options = parse(c.args);
        ASSERT_TRUE(options) << problem;
        EXPECT_EQ(options->agent, c.agent);
        EXPECT_EQ(options->mode, c.mode);
        EXPECT_EQ(options->strict, c.strict);
        EXPECT_FALSE(options->help);
        EXPECT_EQ(options->program_at, c.program_at);
    }
}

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
        EXPECT_FALSE(parse(c.args));
        EXPECT_NE(problem.find(c.problem_part), std::string::npos) << problem;
    }
    EXPECT_TRUE(parse({"mira", "--help", "--", "game"})->help);
}

TEST(CtlReply, KindsAndExitStatuses) {
    struct reply_case {
        std::string line;
        reply_kind kind;
        int status;
    };
    const std::vector<reply_case> cases{
        {"OK", reply_kind::ok, CTL_EXIT_OK},
        {"PONG", reply_kind::pong, CTL_EXIT_OK},
        {"OK queued (split-brain)", reply_kind::queued, CTL_EXIT_OK},
        {"OK done", reply_kind::ok, CTL_EXIT_OK},
        {"ERR unknown agent 'x'", reply_kind::refused, CTL_EXIT_REFUSED},
        {"ERR unknown command", reply_kind::refused, CTL_EXIT_REFUSED},
        {"ERR", reply_kind::refused, CTL_EXIT_REFUSED},
        {"OKAY", reply_kind::unexpected, CTL_EXIT_NO_REPLY},
        {"ERROR", reply_kind::unexpected, CTL_EXIT_NO_REPLY},
        {"PONG!", reply_kind::unexpected, CTL_EXIT_NO_REPLY},
        {"", reply_kind::unexpected, CTL_EXIT_NO_REPLY},
        {"ok", reply_kind::unexpected, CTL_EXIT_NO_REPLY},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(classify_reply(c.line), c.kind);
        EXPECT_EQ(exit_status_for(c.kind), c.status);
    }
}

TEST(CtlReply, StatusTextIsWhatLiesBetweenOkAndEnd) {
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
        SCOPED_TRACE(printable(c.reply));
        std::optional<std::string_view> text = status_reply_text(c.reply);
        ASSERT_EQ(text.has_value(), c.text.has_value());
        if (text) {
            EXPECT_EQ(*text, *c.text);
        }
    }
}

TEST(CtlAgents, ReadWithTheDaemonsParser) {
    std::vector<agent_rec> agents = agents_from_status("mode: phone\n"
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
    for (size_t i = 1; i <= MAX_AGENTS + 3; ++i)
        many += std::to_string(i) + " a" + std::to_string(i) + " role=r\n";
    EXPECT_EQ(agents_from_status(many).size(), MAX_AGENTS);
    EXPECT_TRUE(agents_from_status("").empty());
}

TEST(CtlAgents, TableAlignsColumns) {
    std::vector<agent_rec> agents{agent(1, "brood-00", "sched"), agent(2, "mira", "worker"),
                                  agent(-1, "a-rather-long-name", "x")};
    EXPECT_EQ(agents_table(agents), "ID  NAME                ROLE\n"
                                    "1   brood-00            sched\n"
                                    "2   mira                worker\n"
                                    "-1  a-rather-long-name  x\n");
    EXPECT_EQ(agents_table({}), "ID  NAME  ROLE\n");
    std::vector<agent_rec> odd{agent(1, "ctl\x01x", "r\x7f")};
    EXPECT_EQ(agents_table(odd), "ID  NAME      ROLE\n"
                                 "1   ctl\\x01x  r\\x7f\n");
}

TEST(CtlAgents, JsonListsEveryAgent) {
    std::vector<agent_rec> agents{agent(1, "brood-00", "sched"), agent(-1, "mira", "worker")};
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
    const std::vector<json_case> cases{
        {"mira", "\"mira\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"a\nb\tc\x01\x1f", "\"a\\nb\\tc\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                                   // two-byte sequence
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

TEST(CtlClassify, LinesNameTheSuggestionOrItsAbsence) {
    EXPECT_EQ(classify_line("camera-test"), "camera-test: agent paintr, mode phone");
    EXPECT_EQ(classify_line("steamwebhelper"), "steamwebhelper: agent brood-00, mode gaming");
    EXPECT_EQ(classify_line("bash"), "bash: no suggestion");
    EXPECT_EQ(classify_line(""), ": no suggestion");
    EXPECT_EQ(classify_line("game\ncamera"), "game\\ncamera: agent brood-00, mode gaming");
    // The classifier reads a C string: what follows a NUL is not part of the name.
    EXPECT_FALSE(suggest_for(std::string("bash\0camera", 11)));
}

TEST(CtlAutoPlan, TagsEachSuggestedProcessAndSetsTheModeWhenItChanges) {
    const std::vector<auto_target> targets{
        {100, "camera-test"}, {101, "bash"}, {102, "mms-service"}, {103, "gamed"}, {104, "dialer"},
    };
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

TEST(CtlHelp, ProgramHelpListsEveryCommandAndEachHasItsOwn) {
    std::string help = program_help();
    EXPECT_TRUE(help.starts_with(program_usage()));
    for (std::string_view name : {"ping", "status", "agents", "tag", "untag", "mode", "classify",
                                  "auto", "run", "send", "help"}) {
        SCOPED_TRACE(name);
        const command_info* info = find_command(name);
        ASSERT_NE(info, nullptr);
        EXPECT_NE(help.find("\n  " + std::string(name)), std::string::npos);
        std::string own = command_help(*info);
        EXPECT_TRUE(own.starts_with("usage: quelvarkctl [--sock=PATH] " + std::string(name)));
    }
    EXPECT_EQ(all_commands().size(), 11u);
    EXPECT_EQ(find_command("PING"), nullptr);
    EXPECT_EQ(usage_line(*find_command("tag")), "usage: quelvarkctl [--sock=PATH] tag PID AGENT\n");
}
