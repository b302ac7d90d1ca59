// The simulator's command line: what it runs with, or the message and status it ends with.

#include "command_line.h"

#include "build_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace simkernel;

namespace {
// Feeds argument lists to parse_command_line and checks either the settings to run with or the
// message and status to end with. The helper puts the program name in front, as a real argv has
// it, and closes the pointer list with a null that the count leaves out. The pointers lead into
// its own by-value copy of the strings, so that copy has to stay unchanged until the parser
// returns. One test covers lists that give run settings; the other covers lists that leave `run`
// empty and compares the first and last lines of the text.
command_line parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quelvark-simkernel");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(args.size()), argv.data());
}
} // namespace

TEST(SimkernelCommandLine, OptionsInAnyOrderAroundTheMountPoint) {
    // The control path is joined to its option by an equals sign while the agent list follows as
    // an argument of its own, so both ways of giving a value are met in one list.
    command_line got = parse({"--quiet", "/mnt/k", "--control=/run/c.sock", "--agents",
                              "7:mira:worker", "--unloaded", "--resolve-pids"});
    ASSERT_TRUE(got.run) << got.message;
    EXPECT_EQ(got.run->mountpoint, "/mnt/k");
    EXPECT_EQ(got.run->control, "/run/c.sock");
    EXPECT_EQ(got.run->agents, (std::vector<agent>{{7, "mira", "worker"}}));
    EXPECT_FALSE(got.run->loaded);
    EXPECT_TRUE(got.run->resolve_pids);
    EXPECT_TRUE(got.run->quiet);

    command_line plain = parse({"/mnt/k"});
    ASSERT_TRUE(plain.run);
    EXPECT_EQ(plain.run->control, "");
    EXPECT_EQ(plain.run->agents, default_agents());
    EXPECT_TRUE(plain.run->loaded);
    EXPECT_FALSE(plain.run->resolve_pids || plain.run->quiet);

    command_line control_apart = parse({"--control", "/run/c.sock", "/mnt/k"});
    ASSERT_TRUE(control_apart.run);
    EXPECT_EQ(control_apart.run->control, "/run/c.sock");
}

// Each of these ends the simulator before it mounts anything, with the status, how the message
// begins and its last line (none: one line); a parse after one starts afresh.
TEST(SimkernelCommandLine, HelpVersionAndRefusalsEndAtOnce) {
    // The leading spaces count, because the last line is compared whole and not just by its
    // beginning.
    const std::string usage_end = "       quelvark-simkernel --help | --version";
    struct end_case {
        std::vector<std::string> args;
        int status;
        std::string begins, last_line;
    };
    // The status separates help that was asked for (0) from the same usage text shown for a
    // missing mount point (2). In the last row the unknown option comes before --help and decides
    // the outcome.
    const std::vector<end_case> cases{
        {{"--help"}, 0, "usage: quelvark-simkernel MOUNTPOINT", usage_end},
        {{"/mnt/k", "-h"}, 0, "usage: quelvark-simkernel MOUNTPOINT", usage_end},
        {{"--version"}, 0, "quelvark-simkernel " QUELVARK_VERSION, ""},
        {{}, 2, "usage: quelvark-simkernel MOUNTPOINT", usage_end},
        {{"--quiet"}, 2, "usage: quelvark-simkernel MOUNTPOINT", usage_end},
        {{"/mnt/k", "/mnt/j"}, 2, "quelvark-simkernel: unexpected argument '/mnt/j'", usage_end},
        {{"/mnt/k", "--frob"}, 2, "quelvark-simkernel: unexpected argument '--frob'", usage_end},
        {{"-x", "/mnt/k"}, 2, "quelvark-simkernel: unexpected argument '-x'", usage_end},
        {{"--quiet=yes", "/mnt/k"},
         2,
         "quelvark-simkernel: unexpected argument '--quiet=yes'",
         usage_end},
        {{"/mnt/k", "--control"}, 2, "quelvark-simkernel: --control needs a value", usage_end},
        {{"--agents=1:mira", "/mnt/k"},
         2,
         "quelvark-simkernel: --agents: agent '1:mira' is not ID:NAME:ROLE",
         ""},
        {{"--frob", "--help"}, 2, "quelvark-simkernel: unexpected argument '--frob'", usage_end},
    };
    for (const end_case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += arg + " ";
        SCOPED_TRACE(shown);
        command_line got = parse(c.args);
        EXPECT_FALSE(got.run);
        EXPECT_EQ(got.status, c.status);
        // Stops the case here if the line feed is missing: the next line cuts one byte off, and on
        // an empty message size() - 1 would wrap around.
        ASSERT_TRUE(got.message.ends_with('\n')) << got.message;
        std::string text = got.message.substr(0, got.message.size() - 1);
        EXPECT_TRUE(text.starts_with(c.begins)) << got.message;
        size_t last = text.rfind('\n');
        // The final line feed is already gone, so a one-line message has none left and compares as
        // "". For "a\nb\n" the text is "a\nb", the last line feed is at 1 and the last line is
        // "b".
        EXPECT_EQ(last == std::string::npos ? "" : text.substr(last + 1), c.last_line)
            << got.message;
    }
}
