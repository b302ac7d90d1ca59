// The real quelvarkctl against the real quelvarkd on a kernel directory of ordinary files.

#include "ctl_harness.h"
#include "quelvark.h"
#include "test_sockets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// quelvarkctl's status for a request that the daemon only queued (its EXIT STATUS).
constexpr int CTL_EXIT_QUEUED_STATUS = 5;

namespace {
// How many TAGs the daemon logs as written with agent `id`, named by `word`.
int tags_logged(const std::string& log, int id, const std::string& word) {
    int count = 0;
    // The fields stand in the order in which event_text() takes them for TAGGED: pid, agent id,
    // agent word. Both comparisons are on text, so the word has to match in its exact case, and
    // the true or false result adds 1 or 0 to the count.
    for (const std::vector<std::string>& fields : events_in(log, log_event::TAGGED))
        count += fields[1] == std::to_string(id) && fields[2] == word;
    return count;
}

// How many TAGs and UNTAGs the daemon logs as written.
int tags_and_untags_logged(const std::string& log) {
    // Neither count can be below zero, so a sum of 0 proves that neither kind was written. The
    // callers use it in that way, to show that a run left the kernel alone.
    return count_events(log, log_event::TAGGED) + count_events(log, log_event::UNTAGGED);
}
} // namespace

// Each case goes the whole way: the client's arguments become one request line, the daemon turns
// the agent's name into its id, and the file in the kernel directory shows what was written. For
// example, `tag 812 mira` ends as "812 2".
TEST_F(CtlWithDaemon, RequestsPrintTheReplyAndExitZero) {
    struct request_case {
        std::vector<std::string> args;
        // The file named by kernel_file is both the one emptied before the request and the one
        // read after it. The other string is its exact content, which has no line feed at its end.
        std::string kernel_file, written;
    };
    const std::vector<request_case> cases{
        {{"tag", "812", "mira"}, "tag", "812 2"},
        {{"tag", "0812", "PAINTR"}, "tag", "812 3"}, // the pid as a number, the agent any case
        {{"tag", "2147483647", "1"}, "tag", "2147483647 1"},
        {{"untag", "812"}, "untag", "812"},
        {{"mode", "gaming"}, "mode", "gaming"},
        {{"mode", "phone"}, "mode", "phone"},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // The first three cases write the same file, and so do the two modes. Emptying it first
        // means that what is read below was written by this case and is not left from the one
        // before.
        kernel->put(c.kernel_file, "");
        ctl_result r = ctl(c.args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "OK\n");
        EXPECT_EQ(r.err, "");
        // There is no wait between the client's exit and this read, so the check also holds the
        // daemon to an order: it writes to the kernel first and answers OK after that.
        EXPECT_EQ(kernel->get(c.kernel_file), c.written);
    }
    // PING touches no kernel file, so it has no place in the table above and is checked by its
    // output alone.
    ctl_result ping = ctl({"ping"});
    EXPECT_EQ(ping.status, 0) << ping;
    EXPECT_EQ(ping.out, "PONG\n");
    EXPECT_EQ(ping.err, "");
}

TEST_F(CtlWithDaemon, StatusPrintsTheKernelsTextAndNothingElse) {
    struct status_case {
        std::string text, printed;
    };
    // The daemon's reply has an END line of its own after the text, which must not be printed,
    // while an END line within the text must be. A text that lacks its last line feed gets one
    // when printed: the second case goes in as "...role=sched" and comes out as "...role=sched\n".
    const std::vector<status_case> cases{
        {THREE_AGENTS, THREE_AGENTS},
        {"mode: phone\n1 brood-00 role=sched", "mode: phone\n1 brood-00 role=sched\n"},
        {"before\nEND\nafter\n", "before\nEND\nafter\n"}, // an END line of the kernel's own
        {"", ""},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.text);
        // The daemon is already running when the text changes, so a right answer for each case
        // shows that STATUS reads the file anew on each request.
        kernel->put(STATUS_FILE, c.text);
        ctl_result r = ctl({"status"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(r.err, "");
    }
}

// An ERR reply goes to standard error behind the program's name, and standard output stays empty,
// so a script that captures the output of a refused command gets nothing it could take for an
// answer.
TEST_F(CtlWithDaemon, RefusalsExitOneWithTheDaemonsMessage) {
    kernel->remove(STATUS_FILE); // STATUS cannot read it; the agent table stays as read
    struct refusal_case {
        std::vector<std::string> args;
        std::string message;
    };
    // A number is taken as an agent only when the table knows it: the request test above tags with
    // "1", and here "4" is refused by the same message as an unknown name. `agents` fails just as
    // `status` does because it gets its rows from the same STATUS request. The count is 0 because
    // a refused request is not queued.
    const std::vector<refusal_case> cases{
        {{"tag", "812", "nobody"}, "ERR unknown agent 'nobody'"},
        {{"tag", "812", "4"}, "ERR unknown agent '4'"},
        {{"status"}, "ERR kernel unreachable (split-brain, 0 queued)"},
        {{"agents"}, "ERR kernel unreachable (split-brain, 0 queued)"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ctl_result r = ctl(c.args);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quelvarkctl: " + c.message + "\n");
    }
    // The tag file is still in place, unlike the status file, so a TAG that got through would show
    // here. Its being empty proves that the agent is checked before the kernel is written to.
    EXPECT_EQ(kernel->get(TAG_FILE), "");
}

// A script tells a queued action from a done one: `quelvarkctl mode gaming && echo done` says
// nothing when the kernel is away.
TEST_F(CtlWithDaemon, QueuedRequestExitsFiveWithANote) {
    // The pid of the test itself belongs to a process that is certain to be alive for as long as
    // the test runs.
    const std::string me = std::to_string(getpid());
    const std::vector<std::vector<std::string>> requests{
        {"mode", "gaming"}, {"untag", me}, {"--json", "mode", "phone"}};
    // Only these two files go at first, for they are what the three requests below would be
    // written to. The tag file follows just before the TAG is tried.
    kernel->remove(MODE_FILE); // the daemon cannot write: it queues what it accepts
    kernel->remove(UNTAG_FILE);
    for (const std::vector<std::string>& args : requests) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ctl_result r = ctl(args);
        EXPECT_EQ(r.status, CTL_EXIT_QUEUED_STATUS) << r;
        // The note belongs on standard error under --json too, as the third request shows, so that
        // standard output holds nothing but the JSON. Only its start is compared here; its full
        // text is pinned by the table of replies at the end.
        EXPECT_NE(r.err.find("quelvarkctl: note: the kernel is unreachable"), std::string::npos)
            << r.err;
    }
    kernel->remove(TAG_FILE);
    ctl_result r = ctl({"tag", "812", "mira"});
    EXPECT_EQ(r.status, CTL_EXIT_QUEUED_STATUS) << r;
    EXPECT_EQ(r.out, "OK queued (split-brain)\n");
    EXPECT_NE(r.err.find("quelvarkctl: note:"), std::string::npos) << r.err;
    // The note quotes the request line as it was sent, with the agent's name as typed and not the
    // id that the daemon would have written.
    EXPECT_NE(r.err.find("'TAG 812 mira'"), std::string::npos) << r.err;
    // The number 4 counts this TAG and the three requests of the loop. The second MODE therefore
    // did not take the place of the first one in the count. The log is polled because the line may
    // be seen a little later than the reply.
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::QUEUED, size_t{4}, "TAG 812 mira")))
        << log();
}

TEST_F(Ctl, UnreachableDaemonExitsThreeNamingPathAndReason) {
    std::string regular = dir + "/regular-file";
    // An existing file that is not a socket: on Linux, connecting to it fails with ECONNREFUSED,
    // the same error as for a socket nobody listens on.
    write_whole(regular, "");
    std::string stale = dir + "/stale.sock"; // bound by a socket that has gone
    {
        // Closing a bound Unix socket does not remove its name from the directory. What stays is a
        // socket file with no listener, as after a daemon that was killed.
        int fd = bound_unix_socket(stale, SOCK_STREAM);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    }
    // A Unix socket address on Linux has room for 108 bytes of path. The 120 letters exceed that
    // by themselves, however short the test directory's name is. No question about the daemon
    // follows this reason, since starting one would not make the path usable.
    std::string too_long = dir + "/" + std::string(120, 's');
    // A missing socket, or one that nothing listens on, is what a daemon that does not run
    // leaves: the message asks about it.
    const std::string not_running = " (is quelvarkd running?)";
    struct unreachable_case {
        std::string path, reason;
    };
    const std::vector<unreachable_case> cases{
        {missing_sock(), "No such file or directory" + not_running},
        {dir + "/no-such-dir/q.sock", "No such file or directory" + not_running},
        {regular, "Connection refused" + not_running},
        {stale, "Connection refused" + not_running},
        {too_long, "File name too long"},
        {"", "No such file or directory" + not_running},
    };
    for (const unreachable_case& c : cases) {
        SCOPED_TRACE(c.path);
        // Three commands that differ in what they send have to fail in the same words, because the
        // connection is what fails and no request has been reached yet.
        for (std::string command : {"ping", "status", "tag"}) {
            std::vector<std::string> args{"--sock=" + c.path, command};
            // Without its two arguments `tag` would stop at a usage error with status 2 and would
            // not get as far as connecting.
            if (command == "tag") args.insert(args.end(), {"812", "mira"});
            ctl_result r = run_ctl(args);
            EXPECT_EQ(r.status, 3) << r;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "quelvarkctl: cannot connect to " + c.path + ": " + c.reason + "\n");
        }
    }
}

TEST_F(CtlWithDaemon, SocketPathComesFromTheOptionThenTheEnvironmentThenTheDefault) {
    // One value leads to the live daemon and the other to a path without a socket. Each check
    // below sets two sources against each other, so that the exit status, 0 or 3, tells which of
    // them was used.
    const std::string env_daemon = "QUELVARK_SOCK=" + sock_path;
    const std::string env_missing = "QUELVARK_SOCK=" + missing_sock();

    // The fixture's ctl() reaches its daemon without a socket being named, which would hide what
    // is tested here. These cases use run_ctl(), where the option and the environment are set by
    // the test.
    ctl_result from_env = run_ctl({"ping"}, {env_daemon});
    EXPECT_EQ(from_env.status, 0) << from_env;
    EXPECT_EQ(from_env.out, "PONG\n");

    ctl_result option_wins = run_ctl({"--sock=" + sock_path, "ping"}, {env_missing});
    EXPECT_EQ(option_wins.status, 0) << option_wins;

    // The same pair the other way round. Without it, a client that simply tried each source until
    // one answered would pass the check above.
    ctl_result option_wins_again = run_ctl({"--sock=" + missing_sock(), "ping"}, {env_daemon});
    EXPECT_EQ(option_wins_again.status, 3) << option_wins_again;
    EXPECT_NE(option_wins_again.err.find(missing_sock()), std::string::npos);

    // Of two options the later one counts, even when the first is written with "=" and the second
    // has its value in the next word.
    ctl_result last_option = run_ctl({"--sock=" + missing_sock(), "--sock", sock_path, "ping"});
    EXPECT_EQ(last_option.status, 0) << last_option;

    // After the command word, with its value after "=" or as the next word.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ping", "--sock=" + sock_path},
          {"status", "--sock", sock_path},
          {"--sock=" + missing_sock(), "ping", "--sock", sock_path},
          {"--timeout", "5", "ping", "--sock", sock_path}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        // The environment leads nowhere in each of these runs, so success can come only from the
        // option after the command word. In the third case that option also has to beat an earlier
        // one that stood before the word.
        ctl_result after = run_ctl(args, {env_missing});
        EXPECT_EQ(after.status, 0) << after;
        EXPECT_EQ(after.err, "");
    }

    // A socket at the default path would make the outcome depend on the machine. GTEST_SKIP leaves
    // the test body at once, so it has to stand after the checks that do not need the default
    // path.
    if (fs::exists(DEFAULT_SOCK)) GTEST_SKIP() << DEFAULT_SOCK << " exists on this machine";
    const std::string at_default = std::string("quelvarkctl: cannot connect to ") + DEFAULT_SOCK +
                                   ": No such file or directory (is quelvarkd running?)\n";
    ctl_result by_default = run_ctl({"ping"});
    EXPECT_EQ(by_default.status, 3) << by_default;
    EXPECT_EQ(by_default.err, at_default);
    // An empty QUELVARK_SOCK counts as unset.
    ctl_result empty_env = run_ctl({"ping"}, {"QUELVARK_SOCK="});
    // The message names the default path, so the empty variable was passed over. Had it been taken
    // as a path, the text would differ although the status would be 3 in both cases.
    EXPECT_EQ(empty_env.status, 3) << empty_env;
    EXPECT_EQ(empty_env.err, at_default);
}

TEST_F(Ctl, UsageErrorsExitTwoBeforeAnythingIsSent) {
    // No daemon listens at the path: a command that tried to connect would exit 3.
    struct usage_case {
        std::vector<std::string> args;
        // A part of the message and not the whole, so that a case can name just what matters to
        // it. The exact bytes are compared in the next test for a smaller set.
        std::string message;
    };
    // One byte above the limit is the smallest length that must be refused.
    const std::string too_long_agent(WORD_MAX + 1, 'a');
    // A request is one line, so an argument with a line feed would become two requests: "812\nMODE
    // gaming" must be refused, and is shown with the line feed escaped. A leading "-" makes "-1"
    // an option, while "+5" gets as far as the pid check and fails there. 2147483648 is one above
    // the largest 32-bit signed integer, and the twenty nines do not even fit into 64 bits. Modes
    // are matched in their exact case, unlike agents.
    const std::vector<usage_case> cases{
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"PING"}, "unknown command 'PING'"},
        {{"--bogus", "ping"}, "unknown option '--bogus'"},
        {{"--timeout=0", "ping"}, "--timeout wants"},
        {{"--timeout=soon", "ping"}, "--timeout wants"},
        {{"ping", "extra"}, "ping: unexpected argument 'extra'"},
        {{"ping", "--timeout"}, "ping: --timeout needs a whole number of seconds"},
        {{"ping", "--sock"}, "ping: --sock needs a path"},
        {{"classify", "--json", "camera"}, "classify: --json is not for 'classify'"},
        {{"--json", "auto", "12"}, "auto: --json is not for 'auto'"},
        {{"agents", "--yaml"}, "agents: unknown option '--yaml'"},
        {{"agents", "--json=yes"}, "agents: --json takes no value"},
        {{"--no-legend", "agents"}, "unknown option '--no-legend'"}, // a command's option
        {{"status", "--no-legend"}, "status: unknown option '--no-legend'"},
        {{"tag"}, "tag: a process id and an agent are needed"},
        {{"tag", "812"}, "tag: a process id and an agent are needed"},
        {{"tag", "812", "mira", "extra"}, "tag: unexpected argument 'extra'"},
        {{"tag", "0", "mira"}, "tag: '0' is not a process id"},
        {{"tag", "-1", "mira"}, "tag: unknown option '-1'"},
        {{"tag", "+5", "mira"}, "tag: '+5' is not a process id"},
        {{"tag", "2147483648", "mira"}, "tag: '2147483648' is not a process id"},
        {{"tag", "99999999999999999999", "mira"}, "is not a process id"},
        {{"tag", "12x", "mira"}, "tag: '12x' is not a process id"},
        {{"tag", "812\nMODE gaming", "mira"}, "tag: '812\\nMODE gaming' is not a process id"},
        {{"tag", "812", "mi ra"}, "tag: the agent holds white space"},
        {{"tag", "812", "mira\nMODE gaming"}, "'mira\\nMODE gaming'"},
        {{"tag", "812", "mira\r"}, "tag: the agent holds white space"},
        {{"tag", "812", "a\tb"}, "tag: the agent holds white space"},
        {{"tag", "812", ""}, "tag: the agent is empty"},
        {{"tag", "812", too_long_agent},
         "tag: the agent is longer than " + std::to_string(WORD_MAX) + " bytes"},
        {{"untag"}, "untag: a process id is needed"},
        {{"untag", "abc"}, "untag: 'abc' is not a process id"},
        {{"untag", "1\nUNTAG 2"}, "is not a process id"},
        {{"untag", "1", "2"}, "untag: unexpected argument '2'"},
        {{"mode"}, "mode: a mode is needed"},
        {{"mode", "turbo"}, "mode: unknown mode 'turbo' (want phone or gaming)"},
        {{"mode", "Gaming"}, "mode: unknown mode 'Gaming'"},
        {{"mode", "gaming\nMODE phone"}, "unknown mode 'gaming\\nMODE phone'"},
        {{"classify"}, "classify: at least one process name is needed"},
        {{"classify", "--dry-run", "camera-test"}, "classify: unknown option '--dry-run'"},
        {{"classify", "camera-test", "-x"}, "classify: unknown option '-x'"},
        {{"auto"}, "auto: at least one process id is needed"},
        {{"auto", "--dry-run"}, "auto: at least one process id is needed"},
        {{"auto", "self"}, "auto: 'self' is not a process id"},
        {{"auto", "1", "--force"}, "auto: unknown option '--force'"},
        {{"run"}, "run: an agent and a program are needed"},
        {{"run", "mira"}, "run: a program to run is needed"},
        {{"run", "mira", "--"}, "run: a program to run is needed"},
        {{"run", "mira", "--mode", "turbo", "--", "true"}, "run: unknown mode 'turbo'"},
        {{"run", "mi ra", "--", "true"}, "run: the agent holds white space"},
        {{"run", "mira", "--frob", "--", "true"}, "run: unknown option '--frob'"},
        {{"run", "--s", "x", "mira", "true"}, "run: ambiguous option '--s'"},
        {{"send", "PING"}, "send: unexpected argument 'PING'"},
        {{"pending", "now"}, "pending: unexpected argument 'now'"},
        {{"help", "nope"}, "help: unknown command 'nope'"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.message);
        ctl_result r = usage_refusal(c.args);
        // These three checks fix the order of the text: the program's name, the problem, then the
        // usage. The line feed in the last pattern makes the usage start a line of its own.
        EXPECT_TRUE(r.err.starts_with("quelvarkctl: ")) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nusage: quelvarkctl "), std::string::npos) << r.err;
    }
}

// What a usage error prints, whole: the problem, the usage of the command (or the program's),
// and where its help is.
TEST_F(Ctl, UsageErrorsPrintTheProblemAndTheUsageByteForByte) {
    // This usage belongs to errors that are not tied to a command. That includes a bad --timeout
    // before the command word, even when a valid command such as `ping` follows it.
    const std::string program_usage =
        "usage: quelvarkctl [--sock=PATH] [--timeout=SECONDS] COMMAND [ARGS]\n"
        "Try 'quelvarkctl --help'.\n";
    struct usage_case {
        std::vector<std::string> args;
        std::string err;
    };
    // An error within a command names the command after the program and shows that command's
    // usage. The usages of `help` and `classify` leave --sock out, as these two do not connect. A
    // control byte in a word is printed as text: the one byte 0x1b after "frob" comes out as the
    // four characters \x1b.
    const std::vector<usage_case> cases{
        {{}, "quelvarkctl: no command given\n" + program_usage},
        {{"frob\x1b"}, "quelvarkctl: unknown command 'frob\\x1b'\n" + program_usage},
        {{"--timeout=0", "ping"},
         "quelvarkctl: --timeout wants a whole number of seconds from 1 to 3600\n" + program_usage},
        {{"tag", "0", "mira"},
         "quelvarkctl: tag: '0' is not a process id (want a number from 1 to 2147483647)\n"
         "usage: quelvarkctl [--sock=PATH] tag PID AGENT\nTry 'quelvarkctl tag --help'.\n"},
        {{"tag", "1", "mi ra"},
         "quelvarkctl: tag: the agent holds white space or a control character: 'mi ra'\n"
         "usage: quelvarkctl [--sock=PATH] tag PID AGENT\nTry 'quelvarkctl tag --help'.\n"},
        {{"mode", "turbo"},
         "quelvarkctl: mode: unknown mode 'turbo' (want phone or gaming)\n"
         "usage: quelvarkctl [--sock=PATH] mode phone|gaming\nTry 'quelvarkctl mode --help'.\n"},
        {{"untag"},
         "quelvarkctl: untag: a process id is needed\n"
         "usage: quelvarkctl [--sock=PATH] untag PID\nTry 'quelvarkctl untag --help'.\n"},
        {{"auto", "1", "x"},
         "quelvarkctl: auto: 'x' is not a process id (want a number from 1 to 2147483647)\n"
         "usage: quelvarkctl [--sock=PATH] auto PID... [--dry-run]\n"
         "Try 'quelvarkctl auto --help'.\n"},
        {{"run", "mira", "--mode"},
         "quelvarkctl: run: --mode needs phone or gaming\n"
         "usage: quelvarkctl [--sock=PATH] run AGENT [--mode phone|gaming] [--strict] -- PROGRAM "
         "[ARGS...]\nTry 'quelvarkctl run --help'.\n"},
        {{"help", "a", "b"},
         "quelvarkctl: help: one command at most\n"
         "usage: quelvarkctl help [COMMAND]\nTry 'quelvarkctl help --help'.\n"},
        {{"classify", "--json", "x"},
         "quelvarkctl: classify: --json is not for 'classify', which prints no JSON\n"
         "usage: quelvarkctl classify NAME...\nTry 'quelvarkctl classify --help'.\n"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(usage_refusal(c.args).err, c.err);
    }
    // A line of `send` too long is a usage error too, found once the session is open.
    ctl_result overlong = run_ctl({"--sock=" + missing_sock(), "send"}, {},
                                  std::string(REQUEST_LINE_MAX + 1, 'P') + "\n");
    // Nothing listens at the path given, yet the status is 2 and not 3. The length of the line is
    // what gets reported, ahead of the missing daemon.
    EXPECT_EQ(overlong.status, 2) << overlong;
    EXPECT_EQ(overlong.err, "quelvarkctl: send: line 1 is longer than " +
                                std::to_string(REQUEST_LINE_MAX) +
                                " bytes; not sent\nusage: quelvarkctl [--sock=PATH] send\n"
                                "Try 'quelvarkctl send --help'.\n");
}

TEST_F(Ctl, HelpListsEveryCommandAndEachCommandHasItsOwn) {
    // This list is kept by hand. A new command has to be added here for its own help to be
    // checked, and also to `offline` below if it does not talk to the daemon.
    const std::vector<std::string> commands{"ping", "status", "agents", "pending",
                                            "tag",  "untag",  "mode",   "classify",
                                            "auto", "run",    "send",   "help"};
    for (std::string option : {"--help", "-h"}) {
        ctl_result r = run_ctl({option});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "");
        // The pattern asks for a line that starts with two spaces and the command and goes on with
        // a space. Otherwise "tag" would be found inside "untag", or in some sentence of the text.
        for (const std::string& command : commands)
            EXPECT_NE(r.out.find("\n  " + command + " "), std::string::npos) << command;
        EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    }
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // The socket is no concern of the commands that do not talk to the daemon.
        const bool offline = command == "classify" || command == "help";
        // The two forms of usage differ only by the socket option, and that is exactly what the
        // check on --sock below looks at over the whole help text.
        const std::string usage = offline ? "usage: quelvarkctl " + command
                                          : "usage: quelvarkctl [--sock=PATH] " + command;
        for (const std::vector<std::string>& args : {std::vector<std::string>{command, "--help"},
                                                     {"help", command},
                                                     {"--help", command}}) {
            ctl_result r = run_ctl(args);
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_TRUE(r.out.starts_with(usage)) << r.out;
            // Two truth values are compared, so this fails in both directions: when an offline
            // command mentions --sock, and when a command that connects leaves it out.
            EXPECT_EQ(r.out.find("--sock") == std::string::npos, offline) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // A long option may be cut short as long as one option alone fits: --vers is enough. The usage
    // test has the opposite case, where --s after `run` is refused as ambiguous.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"ping", "--version"}, {"--vers"}}) {
        ctl_result version = run_ctl(args);
        EXPECT_EQ(version.status, 0) << version;
        EXPECT_EQ(version.out, "quelvarkctl " QUELVARK_VERSION "\n");
        EXPECT_EQ(version.err, "");
    }
}

TEST_F(CtlWithDaemon, RunTagsTheChildBeforeItRunsAndUntagsItAfter) {
    // The program prints its pid and what the kernel's tag file holds when it starts. The
    // daemon is stopped for a while (no client can hold it), so that a program not held back
    // until its TAG is through would start on an empty tag file.
    ctl_result r;
    {
        // SIGSTOP cannot be caught or ignored, so the daemon stands still at once. Its listening
        // socket stays open, so the client can still connect and then waits for an answer.
        ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
        // For `sh -c`, the word after the script becomes $0, which here is the path of the tag
        // file. The bare echo ends the line that cat leaves open, as the file has no line feed.
        // Exit status 7 is one that quelvarkctl does not use for itself in these tests, so it can
        // be told from a failure of the client.
        ctl_process run =
            start_ctl({"--sock=" + sock_path, "run", "mira", "--mode", "gaming", "--", "/bin/sh",
                       "-c", "echo $$; cat \"$0\"; echo; exit 7", kernel->file(TAG_FILE)});
        // A fixed wait, for what it shows is that the program does not start meanwhile.
        std::this_thread::sleep_for(500ms);
        // The pause is well below the default timeout of 3 seconds. The client is thus still
        // waiting for the daemon here and has not given up and started the program untagged.
        EXPECT_EQ(run.out_so_far(), "") << "the program ran before its tag";
        // The daemon has to go on before finish() is called, for the client ends only after its
        // requests have been answered or have timed out.
        ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
        r = run.finish();
    }
    EXPECT_EQ(r.status, 7) << r;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    // The two lines are picked by index below, so the test must stop here if they are not there.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const std::string pid = lines[0];
    EXPECT_EQ(lines[1], pid + " 2"); // tagged before the program's first line ran
    EXPECT_EQ(kernel->get(MODE_FILE), "gaming");
    const std::string untagged_line = event_text(log_event::UNTAGGED, std::stoi(pid));
    // The untag file is read only once the log has the line. The log is the sign that the daemon
    // has dealt with the UNTAG.
    ASSERT_TRUE(daemon.wait_for_message(untagged_line)) << log();
    EXPECT_EQ(kernel->get(UNTAG_FILE), pid);

    std::vector<std::string> messages = log_messages(log());
    // Gives the position of a message in the log, or the number of messages when it is not there.
    // The comparisons below rely on this: a missing message counts as later than each one present.
    auto at = [&](const std::string& message) {
        return std::find(messages.begin(), messages.end(), message) - messages.begin();
    };
    auto tagged = at(event_text(log_event::TAGGED, std::stoi(pid), 2, "mira"));
    auto mode = at(event_text(log_event::MODE_SET, "gaming"));
    auto untagged = at(untagged_line);
    // With this one known to be present, the two comparisons also prove that the others are. If
    // the TAG were missing, its position would be the list's size, which cannot be less than that
    // of the mode; if the mode were missing, it could not be less than that of the UNTAG.
    ASSERT_LT(untagged, static_cast<ptrdiff_t>(messages.size())) << log();
    EXPECT_LT(tagged, mode);
    EXPECT_LT(mode, untagged);
}

TEST_F(CtlWithDaemon, RunLeavesEveryWordFromProgramOnToTheProgram) {
    // The options of quelvarkctl stand anywhere before PROGRAM; from PROGRAM on, every word is
    // the program's, those that look like quelvarkctl's options included. The program prints
    // its arguments, a line each. QUELVARK_SOCK leads nowhere: only the --sock given counts.
    const std::string print_args = "printf '%s\\n' \"$@\"";
    const std::string sock = "--sock=" + sock_path;
    struct program_case {
        std::vector<std::string> args;
        std::string printed;
    };
    // The word "sh" after the script is its $0, which "$@" leaves out, so it is not among the
    // lines printed. The second case has no "--": the first word after the agent that is neither
    // an option nor an option's value is the program. The program's own words include `--timeout
    // 0` and `--mode=turbo`, which quelvarkctl would refuse as usage errors if it read them.
    const std::vector<program_case> cases{
        {{"run", sock, "mira", "--", "/bin/sh", "-c", print_args, "sh", "--sock=x", "--help", "--"},
         "--sock=x\n--help\n--\n"},
        {{"run", "mira", "--sock", sock_path, "/bin/sh", "-c", print_args, "sh", "--timeout", "0",
          "--version"},
         "--timeout\n0\n--version\n"},
        {{"--timeout", "5", "run", "--strict", "mira", "--mode", "phone", sock, "/bin/sh", "-c",
          print_args, "sh", "-h", "--mode=turbo", "--strict"},
         "-h\n--mode=turbo\n--strict\n"},
    };
    // The log grows from case to case, so the expected number of TAGs does as well.
    int tagged = 0;
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.printed);
        ctl_result r = run_ctl(c.args, {"QUELVARK_SOCK=" + missing_sock()});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tags_logged(log(), 2, "mira"), ++tagged) << log();
        // Waiting for as many UNTAGs as there were TAGs means that the next case starts only after
        // this run's tag has been removed.
        EXPECT_TRUE(daemon.wait_for_event(log_event::UNTAGGED, 5s, tagged)) << log();
    }
    // Only the last case gives a mode that quelvarkctl may act on. The file shows that it was
    // taken from before the program, and that the --mode=turbo after it changed nothing.
    EXPECT_EQ(kernel->get(MODE_FILE), "phone");
}

TEST_F(CtlWithDaemon, RunExitsWithTheProgramsStatusAndUntagsInEveryCase) {
    // The file exists and holds a script but is not marked as executable, so exec fails with
    // EACCES and not with ENOENT.
    std::string not_executable = dir + "/not-executable";
    write_whole(not_executable, "#!/bin/sh\n");
    struct exit_case {
        std::vector<std::string> program;
        int status;
        std::string err;
    };
    // The rules are those of a shell: the program's own status as it is, 128 plus the number for a
    // program ended by a signal (SIGTERM is 15, so 143), 127 when the program is not found and 126
    // when it cannot be executed. 255 is the largest status a process can have. "true" has no
    // slash and so is looked up in PATH.
    const std::vector<exit_case> cases{
        {{"true"}, 0, ""},
        {{"/bin/sh", "-c", "exit 3"}, 3, ""},
        {{"/bin/sh", "-c", "exit 255"}, 255, ""},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
        {{dir + "/no-such-program"},
         127,
         "quelvarkctl: cannot run " + dir + "/no-such-program: No such file or directory\n"},
        {{not_executable},
         126,
         "quelvarkctl: cannot run " + not_executable + ": Permission denied\n"},
    };
    int untags = 0;
    for (const exit_case& c : cases) {
        SCOPED_TRACE(c.program.back());
        std::vector<std::string> args{"run", "paintr", "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        ctl_result r = ctl(args);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.err, c.err);
        // This grows for the two programs that could not be started as well. The TAG goes out
        // before the exec is tried, so a failed exec has to be followed by an UNTAG like any other
        // end.
        ++untags;
        EXPECT_TRUE(daemon.wait_for_event(log_event::UNTAGGED, 5s, untags)) << log();
        // One TAG for each run and one UNTAG for each TAG: the same number serves for both.
        EXPECT_EQ(tags_logged(log(), 3, "paintr"), untags);
    }
}

TEST_F(CtlWithDaemon, RunOutlivesSigintAndPassesSigtermOnSoTheTagIsRemoved) {
    // exec replaces the shell by sleep under the same pid. The pid printed is therefore still the
    // right one when the signal arrives, and there is no shell in between that would have to die
    // first.
    ctl_process run = start_ctl(
        {"--sock=" + sock_path, "run", "paintr", "--", "/bin/sh", "-c", "echo $$; exec sleep 30"});
    // Output proves that the program has started. A signal sent sooner could reach quelvarkctl
    // before there is a program to pass it on to.
    ASSERT_TRUE(wait_until([&] { return !run.out_so_far().empty(); })) << "the program never ran";
    const std::string pid = lines_of(run.out_so_far()).at(0);
    ASSERT_TRUE(daemon.wait_for_message(event_text(log_event::TAGGED, std::stoi(pid), 3, "paintr")))
        << log();

    kill(run.pid(), SIGINT); // meant for the program, which a terminal would send it to as well
    // A fixed wait, for what it shows is that quelvarkctl does not end.
    std::this_thread::sleep_for(100ms);
    // With WNOHANG, waitpid returns 0 while the child is running and has nothing to report. Had it
    // ended, its pid would be returned.
    EXPECT_EQ(waitpid(run.pid(), nullptr, WNOHANG), 0) << "quelvarkctl ended on SIGINT";
    // Nothing but quelvarkctl gets this signal. That the program ends of it, long before its 30
    // seconds are over, shows that the signal was passed on.
    kill(run.pid(), SIGTERM);
    ctl_result r = run.finish();
    // This is 143, the status of the program that the signal ended. That quelvarkctl reports it at
    // all means that it outlived its own SIGTERM, which it needs to do to send the UNTAG.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r;
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::UNTAGGED, std::stoi(pid)))) << log();
}

TEST_F(CtlWithDaemon, RunPassesOtherSignalsOnAndLivesToUntag) {
    // The program records each signal it gets, and ALRM, the last one sent, ends it with
    // status 9. It waits on a sleeper of its own, which a trapped signal interrupts.
    struct passed_signal {
        int number;
        std::string name;
    };
    std::vector<passed_signal> recorded{
        {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGVTALRM, "VTALRM"},
        {SIGPROF, "PROF"}, {SIGPWR, "PWR"},   {SIGURG, "URG"},
    };
    // Under qemu-user a real-time signal sent from here is not the one quelvarkctl gets.
    if (!target_is_emulated())
        recorded.insert(recorded.end(), {{SIGRTMIN, "RTMIN"}, {SIGRTMAX, "RTMAX"}});
    // The path is handed to the script as $0, and each trap appends one line to that file.
    const std::string record = dir + "/signals";
    // A shell runs a trap only after the command in the foreground has ended. Sleeping in the
    // background and using `wait`, which a trapped signal interrupts, lets each trap run at once
    // and not after 30 seconds.
    std::string script = "sleep 30 & sleeper=$!\n";
    for (const passed_signal& s : recorded)
        script += "trap 'echo " + s.name + " >>\"$0\"' " + std::to_string(s.number) + "\n";
    // The last trap also ends the sleeper, which would otherwise live on after the script. The pid
    // is printed only after the traps are set, so whoever has read it can send signals without
    // meeting their default action. The loop goes back to `wait` after each trap for as long as
    // the sleeper is alive.
    script += "trap 'echo ALRM >>\"$0\"; kill $sleeper; exit 9' " + std::to_string(SIGALRM) +
              "\n"
              "echo $$\n"
              "while kill -0 $sleeper 2>/dev/null; do wait $sleeper; done\n";
    ctl_process run =
        start_ctl({"--sock=" + sock_path, "run", "paintr", "--", "/bin/sh", "-c", script, record});
    ASSERT_TRUE(wait_until([&] { return !run.out_so_far().empty(); })) << "the program never ran";
    const std::string pid = lines_of(run.out_so_far()).at(0);
    ASSERT_TRUE(daemon.wait_for_message(event_text(log_event::TAGGED, std::stoi(pid), 3, "paintr")))
        << log();

    // SIGALRM is added at the end of the list because its trap ends the program, so a signal after
    // it would find nobody.
    std::vector<passed_signal> sent = recorded;
    sent.push_back({SIGALRM, "ALRM"});
    std::string expected;
    for (const passed_signal& s : sent) {
        SCOPED_TRACE(s.name);
        kill(run.pid(), s.number);
        expected += s.name + "\n";
        // The next signal is sent only after this one has been recorded. Signals that are pending
        // together may be delivered in another order than they were sent in, and then the file
        // could not be compared with a fixed text. After two signals the file must read
        // "USR1\nUSR2\n".
        if (!wait_until([&] { return read_file(record) == expected; })) {
            ADD_FAILURE() << "the program got:\n" << read_file(record);
            kill(std::stoi(pid), SIGALRM); // its own way out, which ends its sleeper too
            break;
        }
    }
    ctl_result r = run.finish();
    EXPECT_EQ(r.status, 9) << r; // quelvarkctl lived on and passes the program's status on
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::UNTAGGED, std::stoi(pid)))) << log();
    // The file holds the last pid written, so this is the program's own UNTAG.
    EXPECT_EQ(kernel->get(UNTAG_FILE), pid);
}

TEST_F(CtlWithDaemon, RunStartsTheProgramWhenTheTagFailsUnlessStrict) {
    std::string marker = dir + "/ran";
    // The script creates the file named by its $0 and ends with status 5. The marker is the proof
    // that the program ran. The status alone would be less clear, as quelvarkctl itself exits with
    // 5 for a queued request.
    const std::vector<std::string> program{"--", "/bin/sh", "-c", "touch \"$0\"; exit 5", marker};
    struct failed_tag_case {
        std::vector<std::string> before;
        std::string reason; // the warning's without --strict, the refusal's with it
        int strict_status;
    };
    // The tag fails in two ways: the daemon answers with ERR, or there is no daemon. Under
    // --strict these keep the statuses they have for other commands, 1 and 3.
    const std::vector<failed_tag_case> cases{
        {{"--sock=" + sock_path, "run", "nobody"}, "ERR unknown agent 'nobody'", 1},
        {{"--sock=" + missing_sock(), "run", "mira"},
         "cannot connect to " + missing_sock() +
             ": No such file or directory (is quelvarkd running?)",
         3},
    };
    for (const failed_tag_case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> args = c.before;
        args.insert(args.end(), program.begin(), program.end());
        // The marker of the run before has to go, or the check that follows would pass without the
        // program having run.
        fs::remove(marker);
        ctl_result r = run_ctl(args);
        // The status is the program's own. The failed tag shows only in the warning and does not
        // change it.
        EXPECT_EQ(r.status, 5) << r;
        EXPECT_TRUE(fs::exists(marker));
        EXPECT_NE(r.err.find("quelvarkctl: warning: pid "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" runs untagged: " + c.reason + "\n"), std::string::npos) << r.err;

        args = c.before;
        // The option is placed after the agent and before the "--". One word further on it would
        // be passed to the program.
        args.push_back("--strict");
        args.insert(args.end(), program.begin(), program.end());
        fs::remove(marker);
        ctl_result strict = run_ctl(args);
        EXPECT_EQ(strict.status, c.strict_status) << strict;
        EXPECT_FALSE(fs::exists(marker));
        // The refusal alone: no warning that the program runs untagged, for it does not run.
        EXPECT_EQ(strict.err,
                  "quelvarkctl: not running /bin/sh untagged (--strict): " + c.reason + "\n");
    }
    EXPECT_EQ(tags_and_untags_logged(log()), 0) << log(); // nothing tagged, nothing untagged
}

TEST_F(CtlWithDaemon, RunStartsTheProgramOnAQueuedTagUnlessStrict) {
    // Only the tag file goes. The untag file stays, so an UNTAG may still be written even though
    // the TAG before it could not be.
    kernel->remove(TAG_FILE); // the daemon only queues a TAG
    std::string marker = dir + "/ran";
    const std::vector<std::string> program{"--", "/bin/sh", "-c", "touch \"$0\"; exit 5", marker};
    std::vector<std::string> args{"--sock=" + sock_path, "run", "mira", "--strict"};
    args.insert(args.end(), program.begin(), program.end());
    ctl_result strict = run_ctl(args);
    // A queued TAG counts as a failure under --strict, with status 1 and not the 5 that `tag`
    // gives for the same reply. The program would run untagged for as long as the kernel is away.
    EXPECT_EQ(strict.status, 1) << strict;
    EXPECT_FALSE(fs::exists(marker));
    const std::string refusal = "quelvarkctl: not running /bin/sh untagged (--strict): the kernel "
                                "is unreachable; the daemon only queued 'TAG ";
    // The text on both sides of the pid has to be as expected before the pid is cut out from
    // between them, so this is an ASSERT.
    ASSERT_TRUE(strict.err.starts_with(refusal) && strict.err.ends_with(" mira'\n")) << strict;
    // Takes what stands between the known start and the next space: from "...queued 'TAG 4321
    // mira'" it gets "4321". The program did not run and could not print its pid, so the message
    // is the one place to learn it from.
    const std::string pid =
        strict.err.substr(refusal.size(), strict.err.find(' ', refusal.size()) - refusal.size());
    EXPECT_EQ(lines_of(strict.err).size(), 1u) << strict; // the refusal alone
    // An UNTAG withdraws the queued TAG, which would otherwise tag whatever process gets the pid
    // next.
    auto untag_sent = [&](const std::string& of) {
        // The UNTAG may have been written or have been queued like the TAG, and both are good
        // here. The action's text is the second field of a QUEUED event, and the whole of it is
        // compared, so that pid 12 is not taken for 123.
        int queued = 0;
        for (const std::vector<std::string>& fields : events_in(log(), log_event::QUEUED))
            queued += fields[1] == "UNTAG " + of;
        return count_messages(log(), event_text(log_event::UNTAGGED, std::stoi(of))) + queued > 0;
    };
    EXPECT_TRUE(wait_until([&] { return untag_sent(pid); })) << log();

    args = {"--sock=" + sock_path, "run", "mira"};
    args.insert(args.end(), program.begin(), program.end());
    ctl_result r = run_ctl(args);
    // This 5 is the exit status of the script, as the marker below confirms, and does not stand
    // for the queued request.
    EXPECT_EQ(r.status, 5) << r;
    EXPECT_TRUE(fs::exists(marker));
    const std::string note =
        "quelvarkctl: note: the kernel is unreachable; the daemon queued 'TAG ";
    // The note of `run` says that the daemon "queued" the TAG and the refusal says "only queued",
    // so the two starts must not be swapped when the pid is cut out.
    ASSERT_TRUE(r.err.starts_with(note)) << r.err;
    // The program ran and ended: its UNTAG went too, withdrawing the queued TAG.
    const std::string ran = r.err.substr(note.size(), r.err.find(' ', note.size()) - note.size());
    // The two pids must differ, or the UNTAG of the first run, which is already in the log, would
    // pass for that of the second.
    EXPECT_NE(ran, pid);
    EXPECT_TRUE(wait_until([&] { return untag_sent(ran); })) << log();
    // Both runs' TAGs were queued, and neither reached the kernel.
    int tags_queued = 0;
    // An UNTAG does not begin with "TAG ", so the comparison with the start of the text keeps the
    // two kinds apart.
    for (const std::vector<std::string>& fields : events_in(log(), log_event::QUEUED))
        tags_queued += fields[1].starts_with("TAG ");
    EXPECT_EQ(tags_queued, 2) << log();
    EXPECT_EQ(tags_logged(log(), 2, "mira"), 0) << log();
}

TEST_F(CtlWithDaemon, AutoTagsARealProcessByItsName) {
    // A process with this name is running until the object goes out of scope at the end of the
    // test, so the pid stays valid for all the checks.
    named_process camera(dir, "camera-test");
    const std::string pid = std::to_string(camera.pid());
    ctl_result r = ctl({"auto", pid});
    EXPECT_EQ(r.status, 0) << r;
    // `auto` prints a line for each request with its reply behind the arrow. The agent and the
    // mode both come from the process's name, and no more than the pid was given.
    EXPECT_EQ(r.out, "TAG " + pid + " paintr -> OK\nMODE phone -> OK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kernel->get(TAG_FILE), pid + " 3");
    EXPECT_EQ(kernel->get(MODE_FILE), "phone");
    // Counting and comparing with 1 also rules out that the same TAG was sent twice, which the tag
    // file could not show because it would look the same.
    EXPECT_EQ(count_messages(log(), event_text(log_event::TAGGED, std::stoi(pid), 3, "paintr")), 1)
        << log();
    EXPECT_EQ(count_messages(log(), event_text(log_event::MODE_SET, "phone")), 1) << log();
}

TEST_F(CtlWithDaemon, AutoSkipsUnsuggestedAndUnreadableProcessesAndTagsTheRest) {
    named_process plain(dir, "plain-worker");
    named_process game(dir, "my-game");
    const std::string plain_pid = std::to_string(plain.pid()),
                      game_pid = std::to_string(game.pid());
    const std::string gone = "2147483647"; // above any pid_max: /proc never lists it
    ctl_result r = ctl({"auto", plain_pid, gone, game_pid});
    // A process that is passed over makes the status 1 but does not stop the run: the game comes
    // last on the command line and is still tagged.
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "TAG " + game_pid + " brood-00 -> OK\nMODE gaming -> OK\n");
    EXPECT_NE(r.err.find("quelvarkctl: pid " + plain_pid + " (plain-worker): no suggestion"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("quelvarkctl: pid " + gone + ": cannot read /proc/" + gone + "/comm: "),
              std::string::npos)
        << r.err;
    // The one id in the file is that of the game. The process without a suggestion gets no default
    // agent.
    EXPECT_EQ(kernel->get(TAG_FILE), game_pid + " 1");
}

TEST_F(Ctl, AutoDryRunPrintsTheRequestsWithoutConnecting) {
    named_process first(dir, "camera-test");
    named_process second(dir, "camera-two");
    named_process dialer(dir, "dialer");
    const std::string a = std::to_string(first.pid()), b = std::to_string(second.pid()),
                      c = std::to_string(dialer.pid());
    // Nothing listens at this path. If the dry run tried to connect, it would end with status 3
    // and no requests on its output.
    ctl_result r = run_ctl({"--sock=" + missing_sock(), "auto", "--dry-run", a, b, c});
    EXPECT_EQ(r.status, 0) << r;
    // The mode is given once, after the first TAG that brought it up. It is not repeated after the
    // second camera, and the third process does not bring it up again.
    EXPECT_EQ(r.out,
              "TAG " + a + " paintr\nMODE phone\nTAG " + b + " paintr\nTAG " + c + " mira\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Ctl, ClassifyNeedsNoDaemon) {
    ctl_result r = run_ctl({"--sock=" + missing_sock(), "classify", "camera-test", "bash", "steam",
                            "com.android.mms", "game\ncamera"});
    // Status 0 although one name has no suggestion. `classify` answers a question, and "no
    // suggestion" is an answer, unlike in `auto`, where such a process ends in status 1.
    EXPECT_EQ(r.status, 0) << r;
    // The last name holds both "game" and "camera" and gets the game's answer. Its line feed is
    // printed as \n, so that each name still takes up exactly one line of output.
    EXPECT_EQ(r.out, "camera-test: agent paintr, mode phone\n"
                     "bash: no suggestion\n"
                     "steam: agent brood-00, mode gaming\n"
                     "com.android.mms: agent mira, mode phone\n"
                     "game\\ncamera: agent brood-00, mode gaming\n");
    EXPECT_EQ(r.err, "");

    // A name that begins with "-" goes after "--"; the options of quelvarkctl may stand
    // anywhere before it, and the socket's is no concern of classify.
    ctl_result dashed =
        run_ctl({"classify", "--sock", missing_sock(), "camera-test", "--", "--dry-run", "-x"});
    EXPECT_EQ(dashed.status, 0) << dashed;
    EXPECT_EQ(dashed.out, "camera-test: agent paintr, mode phone\n"
                          "--dry-run: no suggestion\n"
                          "-x: no suggestion\n");
    EXPECT_EQ(dashed.err, "");
}

TEST_F(CtlWithDaemon, AgentsAsTableAndAsJsonThatParsesBack) {
    // Only the lines that have the form of an agent may become rows, so the first and the last
    // line drop out. The second agent has leading spaces, a tab as separator and further words
    // after its role. The literal is split after \x01 because a hex escape takes in each hex digit
    // that follows it, and the "b" of "byte" is one.
    kernel->put(STATUS_FILE, "agents:\n"
                             "1 brood-00 role=sched\n"
                             "  2\t\"quoted\\name role=worker extra words\n"
                             "3 ctl\x01"
                             "byte role=r\n"
                             "-7 caf\xc3\xa9 role=x\n"
                             "mode: gaming\n");
    struct expected_agent {
        long long id;
        std::string name, role;
    };
    const std::vector<expected_agent> expected{
        {1, "brood-00", "sched"},
        {2, "\"quoted\\name", "worker"},
        {3,
         "ctl\x01"
         "byte",
         "r"},
        {-7, "caf\xc3\xa9", "x"},
    };

    // JSON has to carry the quote, the backslash, the control byte and the UTF-8 letter through
    // and back. The names are therefore compared after parsing and not as text.
    ctl_result json = ctl({"agents", "--json"});
    ASSERT_EQ(json.status, 0) << json;
    EXPECT_EQ(json.err, "");
    // With the last argument false the parser does not throw but returns a discarded value, so
    // that a bad output fails the test with the text that caused it.
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not JSON: " << json.out;
    ASSERT_TRUE(doc.is_array());
    // The loop below picks items by index up to the expected number, so the sizes have to agree
    // first.
    ASSERT_EQ(doc.size(), expected.size()) << json.out;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json& item = doc[i];
        ASSERT_TRUE(item.is_object());
        // Exactly three members: together with the check for the three names below, this rules out
        // others that were added or misspelt.
        EXPECT_EQ(item.size(), 3u);
        ASSERT_TRUE(item.contains("id") && item.contains("name") && item.contains("role"));
        // The type is settled first, because get() throws on a value of the wrong type. It also
        // makes sure that the id is a JSON number and not a string of digits.
        ASSERT_TRUE(item["id"].is_number_integer());
        EXPECT_EQ(item["id"].get<long long>(), expected[i].id);
        ASSERT_TRUE(item["name"].is_string() && item["role"].is_string());
        EXPECT_EQ(item["name"].get<std::string>(), expected[i].name);
        EXPECT_EQ(item["role"].get<std::string>(), expected[i].role);
    }

    kernel->put(STATUS_FILE, THREE_AGENTS);
    ctl_result table = ctl({"agents"});
    EXPECT_EQ(table.status, 0) << table;
    // Each column but the last is as wide as its longest entry, the heading included, plus two
    // spaces. "brood-00" has 8 characters, so the third column starts 10 after the second.
    EXPECT_EQ(table.out, "ID  NAME      ROLE\n"
                         "1   brood-00  sched\n"
                         "2   mira      worker\n"
                         "3   paintr    render\n");

    // A text without agents is no error: the result is an empty array and status 0, which a script
    // can read like any other list.
    kernel->put(STATUS_FILE, "no agents here\n");
    ctl_result none = ctl({"agents", "--json"});
    EXPECT_EQ(none.status, 0) << none;
    EXPECT_EQ(none.out, "[]\n");
}

// --json of every command that prints, read by a JSON parser of its own: a name holding the
// text "\x7f" and one holding the byte 0x7f come back as written, and the table tells them apart.
TEST_F(CtlWithDaemon, JsonOfEveryCommandParsesAndTablesTellEscapesFromBytes) {
    using nlohmann::json;
    // The third name is five characters of text, a backslash and "x7f" among them, and the fourth
    // is "a" with the single byte 0x7f. Printed carelessly, the two would look the same.
    const std::string status = "agents:\n"
                               "1 brood-00 role=sched\n"
                               "2 mira role=worker\n"
                               "3 a\\x7f role=text\n"
                               "4 a\x7f role=byte\n"
                               "mode: phone\n";
    kernel->put(STATUS_FILE, status);
    const std::string me = std::to_string(getpid());
    auto reply_is = [](const std::string& request, const std::string& reply, bool queued) {
        // A braced list in which each element is a pair that begins with a string becomes a JSON
        // object. Two such objects are equal whatever the order of their members, so the order in
        // the output is not tested here.
        return json{{"request", request}, {"reply", reply}, {"queued", queued}};
    };
    json agents = json::array({{{"id", 1}, {"name", "brood-00"}, {"role", "sched"}},
                               {{"id", 2}, {"name", "mira"}, {"role", "worker"}},
                               {{"id", 3}, {"name", "a\\x7f"}, {"role", "text"}},
                               {{"id", 4}, {"name", "a\x7f"}, {"role", "byte"}}});
    json lines = json::array({"agents:", "1 brood-00 role=sched", "2 mira role=worker",
                              "3 a\\x7f role=text", "4 a\x7f role=byte", "mode: phone"});
    struct json_case {
        std::vector<std::string> args;
        json expected;
    };
    // The cases run in this order against one daemon. The list of pending actions is empty because
    // the kernel files are all present and nothing has been queued so far.
    const std::vector<json_case> cases{
        {{"--json", "ping"}, reply_is("PING", "PONG", false)},
        {{"status", "--json"}, json{{"lines", lines}, {"agents", agents}}},
        {{"agents", "--json"}, agents},
        {{"--json", "pending"}, json::array()},
        {{"tag", me, "mira", "--json"}, reply_is("TAG " + me + " mira", "OK", false)},
        {{"untag", "--json", me}, reply_is("UNTAG " + me, "OK", false)},
        {{"mode", "gaming", "--json"}, reply_is("MODE gaming", "OK", false)},
    };
    for (const json_case& c : cases) {
        // Each case has at least two words, which the second index relies on.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ctl_result r = ctl(c.args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "");
        // parse() throws when the text is not JSON, so the check comes first and shows the output
        // in question.
        ASSERT_TRUE(json::accept(r.out)) << "not JSON: " << r.out;
        EXPECT_EQ(json::parse(r.out), c.expected) << r.out;
    }

    ctl_result table = ctl({"agents", "--no-legend"});
    EXPECT_EQ(table.status, 0) << table;
    // A backslash is doubled and a control byte becomes an escape, so the text prints as a\\x7f
    // and the byte as a\x7f; in the source each backslash is doubled once more. The widths are
    // taken from the escaped names: 6 characters and 4 spaces, or 5 and 5, both make 10.
    EXPECT_EQ(table.out, "1  brood-00  sched\n"
                         "2  mira      worker\n"
                         "3  a\\\\x7f    text\n"
                         "4  a\\x7f     byte\n");

    // Queued: the result says so, and the actions waiting are JSON too.
    kernel->remove(MODE_FILE);
    ctl_result queued = ctl({"--json", "mode", "phone"});
    EXPECT_EQ(queued.status, CTL_EXIT_QUEUED_STATUS) << queued;
    ASSERT_TRUE(json::accept(queued.out)) << "not JSON: " << queued.out;
    // The reply keeps the daemon's full wording, and `queued` tells the same as a plain truth
    // value, so a script need not search the text.
    EXPECT_EQ(json::parse(queued.out), reply_is("MODE phone", "OK queued (split-brain)", true));
    ctl_result pending = ctl({"pending", "--json"});
    EXPECT_EQ(pending.status, 0) << pending;
    ASSERT_TRUE(json::accept(pending.out)) << "not JSON: " << pending.out;
    json waiting = json::parse(pending.out);
    // Just one action waits. The requests of the table above were written while the mode file was
    // still there, so they are not in the queue.
    ASSERT_EQ(waiting.size(), 1u) << pending.out;
    EXPECT_EQ(waiting[0]["action"], "MODE phone");
    // How long the action has waited depends on the speed of the machine, so only the type is
    // checked.
    EXPECT_TRUE(waiting[0]["seconds"].is_number_integer());
    ctl_result listed = ctl({"pending", "--no-legend"});
    EXPECT_EQ(listed.out.find("WAITED"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("s  MODE phone\n"), std::string::npos) << listed.out;
}

TEST_F(CtlWithDaemon, BusyDaemonIsReportedInBoundedTimeAndGetsNothing) {
    {
        // No client can hold the daemon any more: it is stopped instead.
        ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
        // The client opens with a PING and sends the request itself only after the PONG. The
        // stopped daemon gives no PONG, so the TAG is held back and the message can say for
        // certain that nothing was sent.
        ctl_result r = ctl({"tag", "812", "mira"}); // the default timeout
        EXPECT_EQ(r.status, 3) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quelvarkctl: the daemon at " + sock_path +
                             " is busy with other clients (no answer within 3 s); nothing was "
                             "sent\n");
        // The default limit is 3 seconds, and the bound leaves as much again for a slow machine.
        // The second run below has 1 second and a bound of 3.
        EXPECT_LT(r.took, 6s);

        ctl_result shorter = ctl({"--timeout=1", "ping"});
        EXPECT_EQ(shorter.status, 3) << shorter;
        EXPECT_NE(shorter.err.find("no answer within 1 s"), std::string::npos) << shorter.err;
        EXPECT_LT(shorter.took, 3s);
        // The daemon has to be running again before the next request, which would otherwise run
        // into the same timeout.
        ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
    }
    // Once the daemon goes on it serves the abandoned connections (a PING each, its answer
    // lost) and this one; the TAG never reached it.
    ctl_result after = ctl({"ping"});
    EXPECT_EQ(after.status, 0) << after;
    EXPECT_EQ(kernel->get(TAG_FILE), "");
    EXPECT_EQ(tags_and_untags_logged(log()), 0) << log();
}

TEST_F(CtlWithDaemon, RequestWithoutReplyInTimeExitsFour) {
    // A FIFO as the tag file: the daemon's open blocks until a reader comes.
    kernel->remove(TAG_FILE);
    // The name is the one that the daemon writes to, so it needs no special mode to get stuck.
    // PING needs no kernel file and is still answered before that.
    ASSERT_EQ(mkfifo(kernel->file(TAG_FILE).c_str(), 0644), 0);
    ctl_result r = ctl({"--timeout=1", "tag", "812", "mira"});
    // Status 4 and not 3, because here the request has been sent. The client cannot know whether
    // it will be carried out, and its message says so, unlike the "nothing was sent" of the busy
    // daemon.
    EXPECT_EQ(r.status, 4) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quelvarkctl: no reply from the daemon at " + sock_path +
                         " to 'TAG 812 mira' within 1 s; it may or may not have taken effect\n");

    // The request did go out: a reader lets the daemon's write through.
    EXPECT_EQ(kernel->drain_fifo(TAG_FILE), "812 2");
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::TAGGED, 812, 2, "mira"))) << log();
}

TEST_F(CtlWithDaemon, SendPrintsEachReplyInOrder) {
    kernel->put(STATUS_FILE, "x\nEND\ny\n"); // an END line inside the status text
    struct send_case {
        std::string input, out;
        int status;
    };
    // In the first case the empty line gets no reply, the carriage return before the line feed is
    // dropped, and the STATUS reply is printed whole with its OK and END. The blank line in it is
    // there because the text already ends in a line feed and the END is put on a line of its own.
    // In the second case the last line has no line feed and is still sent, and one ERR makes the
    // status 1 although a PONG follows.
    const std::vector<send_case> cases{
        {"PING\n\nTAG 812 mira\r\nSTATUS\nUNTAG 812\n", "PONG\nOK\nOK\nx\nEND\ny\n\nEND\nOK\n", 0},
        {"MODE turbo\nPING", "ERR unknown mode 'turbo' (want phone|gaming)\nPONG\n", 1},
        {"PING\nQUIT\nTAG 1 mira\n", "PONG\n", 0}, // nothing after QUIT is sent
        {"PENDING\nPING\n", "OK\nEND\nPONG\n", 0}, // PENDING's reply runs to its END line
        {"", "", 0},
    };
    for (const send_case& c : cases) {
        SCOPED_TRACE(c.input);
        ctl_result r = ctl({"send"}, c.input);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // The first field is the pid. The TAG for pid 1 stood after QUIT, so it must not be in the
    // log.
    for (const std::vector<std::string>& fields : events_in(log(), log_event::TAGGED))
        EXPECT_NE(fields[0], "1") << log();

    ctl_result overlong =
        ctl({"send"}, "PING\n" + std::string(REQUEST_LINE_MAX + 1, 'P') + "\nPING\n");
    // The line before the one that is too long was sent and its reply printed. The line after it
    // gets no reply, as the one PONG in the output shows: the session ends at the first line that
    // is refused.
    EXPECT_EQ(overlong.status, 2) << overlong;
    EXPECT_EQ(overlong.out, "PONG\n");
    EXPECT_NE(overlong.err.find("line 2 is longer than " + std::to_string(REQUEST_LINE_MAX) +
                                " bytes; not sent"),
              std::string::npos)
        << overlong.err;
}

namespace {
// A stand-in for a daemon gone wrong, on a socket of its own: it answers the opening PING, then
// answers the first request line with `reply` and after it sends `stream` again and again,
// `pause` apart, until quelvarkctl closes the connection or the test ends. Every wait is
// bounded, so it never outlives its test.
class streaming_server {
  public:
    streaming_server(const std::string& path, std::string reply, std::string stream,
                     std::chrono::milliseconds pause)
        : listener_(listening_unix_socket(path, 1)) {
        // An ASSERT cannot be used in a constructor, because it returns from the function it
        // stands in. The failure is recorded and the test goes on.
        EXPECT_GE(listener_, 0) << strerror(errno);
        // The strings are moved into the function object, so the thread owns them and does not
        // depend on what the caller does with its own. It starts in the constructor's body, when
        // listener_ and stop_ already have their values.
        thread_ = std::thread([this, reply = std::move(reply), stream = std::move(stream), pause] {
            serve(reply, stream, pause);
        });
    }
    ~streaming_server() {
        // The order matters. The flag makes the thread's loops end, join waits until it has left
        // them, and only then is the socket closed, which the thread may be polling until that
        // moment.
        stop_ = true;
        thread_.join();
        close(listener_);
    }

  private:
    static bool ready(int fd, short events) {
        // Waits a tenth of a second at most, so that the callers' loops come back to look at
        // stop_. A hangup or an error also counts as ready, and the recv or send that follows then
        // finds out. A timeout gives false, and the caller tries again.
        pollfd waiting{fd, events, 0};
        return poll(&waiting, 1, 100) == 1;
    }
    // Reads up to the next line feed; false when the client went or the test ends first.
    bool read_line(int fd) {
        char c = 0;
        while (!stop_) {
            if (!ready(fd, POLLIN)) continue;
            // Reads one byte at a time in order not to take anything beyond the line feed: those
            // bytes belong to the next line. A result of 0 means that the client has closed, and
            // -1 is an error.
            if (recv(fd, &c, 1, 0) != 1) return false;
            if (c == '\n') return true;
        }
        return false;
    }
    // Sends all of `bytes`; false once the client has gone or the test ends.
    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty() && !stop_) {
            if (!ready(fd, POLLOUT)) continue;
            // Poll reports room for some bytes and not for all of them, so a blocking send of a
            // long text could hang and miss stop_. MSG_DONTWAIT makes it take what fits.
            // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would
            // end the whole test program.
            ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
            // A send may take only a part, so the view moves on by what was sent and the loop
            // deals with the rest.
            if (sent > 0) bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return bytes.empty();
    }
    void serve(const std::string& reply, const std::string& stream,
               std::chrono::milliseconds pause) {
        // One client is served and no second one is accepted. Each test case therefore makes a
        // server of its own.
        int fd = -1;
        while (!stop_ && fd < 0)
            if (ready(listener_, POLLIN)) fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // The conversation in order: the client's opening PING, the PONG, the request, the reply.
        // The first step that fails ends the chain and also skips the stream. With an empty stream
        // the loop does nothing, and the server just falls silent after its reply.
        if (read_line(fd) && send_all(fd, "PONG\n") && read_line(fd) && send_all(fd, reply))
            while (!stream.empty() && send_all(fd, stream))
                std::this_thread::sleep_for(pause);
        // The client ends the conversation: closing first would fail a send of its own (a
        // trailing line) with EPIPE, which no daemon makes it meet.
        char c = 0;
        // Whatever else the client sends is read and thrown away without an answer. A second
        // request thus runs into the client's timeout, which the test of the replies uses for
        // `auto`.
        while (!stop_)
            if (ready(fd, POLLIN) && recv(fd, &c, 1, 0) <= 0) break;
        close(fd);
    }

    int listener_;
    // Written by the destructor and read by the thread, so it has to be atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
} // namespace

// A server that answers and never stops: `send` keeps to its --timeout for the whole of each
// reply, reads no more than the longest reply of the protocol, prints nothing of a reply that
// did not come whole and says why; what it does print is escaped as the other commands escape
// the daemon's text.
TEST_F(Ctl, SendAgainstAnEndlessServerEndsInItsTimeoutWithBoundedOutput) {
    // A line of 60 characters and its line feed, a thousand times over, makes 61000 bytes for each
    // send, so the endless cases reach the limit of a reply quickly.
    const std::string line(60, 'x');
    std::string flood;
    for (int i = 0; i < 1000; ++i)
        flood += line + "\n";
    using namespace std::chrono_literals;
    struct endless_case {
        const char* what;
        std::string request, reply, stream;
        std::chrono::milliseconds pause;
        int status;
        std::string out, err; // err after "quelvarkctl: the daemon at <socket> " or "... from it"
    };
    const std::string more_than = " sent more than any reply to ";
    const std::string no_reply = "no reply from the daemon at ";
    // The longest replies of the protocol, which are printed whole, and one byte or one line
    // more.
    const std::string longest_text(QUELVARK_STATUS_TEXT_MAX, 'a');
    const std::string longest_status = "OK\n" + longest_text + "\nEND\n";
    // As many lines as the longest list may have. The case that must fail adds one more to the
    // same text.
    std::string longest_list;
    for (int i = 0; i < QUELVARK_PENDING_MAX; ++i)
        longest_list += std::to_string(i) + " TAG 812 mira\n";
    const std::string longest_pending = "OK\n" + longest_list + "END\n";
    // The cases without a pause go past the length limit long before the second is over. Those
    // with 50 ms stay far below it but send something about twenty times in a second, so a limit
    // on each single read would not run out, and only one on the whole reply does. Both long
    // STATUS replies are followed by a PONG, which must not be printed. The split literals in the
    // last case keep a hex escape from taking in the letters and digits after it.
    const std::vector<endless_case> cases{
        {"the longest status reply", "STATUS", longest_status + "PONG\n", "", 0ms, 0,
         longest_status, ""},
        {"a status reply a byte longer", "STATUS", "OK\n" + longest_text + "a\nEND\nPONG\n", "",
         0ms, 4, "", more_than + "'STATUS' holds"},
        {"the longest pending list", "PENDING", longest_pending, "", 0ms, 0, longest_pending, ""},
        {"a pending list an action longer", "PENDING",
         "OK\n" + longest_list + "9 TAG 812 mira\nEND\n", "", 0ms, 4, "",
         more_than + "'PENDING' holds"},
        {"a status text that never ends", "STATUS", "OK\n", flood, 0ms, 4, "",
         more_than + "'STATUS' holds"},
        {"a status text that trickles", "STATUS", "OK\n", "x\n", 50ms, 4, "",
         "to 'STATUS' within 1 s; it may or may not have taken effect"},
        {"a pending list that never ends", "PENDING", "OK\n", "3 TAG 812 mira\n", 0ms, 4, "",
         more_than + "'PENDING' holds"},
        {"a pending list that trickles", "PENDING", "OK\n", "3 TAG 812 mira\n", 50ms, 4, "",
         "to 'PENDING' within 1 s; it may or may not have taken effect"},
        {"a line that never ends", "PING", "PONG", std::string(4096, 'x'), 0ms, 4, "",
         more_than + "'PING' holds"},
        {"a line that trickles", "PING", "PON", "G", 50ms, 4, "",
         "to 'PING' within 1 s; it may or may not have taken effect"},
        {"terminal controls in a reply line", "PING",
         "OK \x1b[2J\xc2\x9b"
         "31m\xe2\x80\xae"
         "a\xe2\x80\xa8"
         "b\r\t\xff\n",
         "", 0ms, 0, "OK \\x1b[2J\\xc2\\x9b31m\\xe2\\x80\\xaea\\xe2\\x80\\xa8b\\x0d\t\\xff\n", ""},
    };
    for (const endless_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/endless.sock";
        // Binding to a name that exists fails, and closing the socket of the case before did not
        // remove its file.
        fs::remove(path);
        // The constructor returns with the socket already listening, so the client can connect
        // straight away. The server is destroyed at the end of each round, which ends its thread
        // before the next one starts.
        streaming_server server(path, c.reply, c.stream, c.pause);
        ctl_result r = run_ctl({"--sock=" + path, "--timeout=1", "send"}, {}, c.request + "\n");
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, c.out);
        // The start of the expected text selects the form of the message. One that begins with "to
        // " belongs to the timeout and is put after the path and a space; one about the length
        // follows the path directly, as it brings its own space.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else if (c.err.starts_with("to ")) {
            EXPECT_EQ(r.err, "quelvarkctl: " + no_reply + path + " " + c.err + "\n");
        } else {
            EXPECT_EQ(r.err, "quelvarkctl: the daemon at " + path + c.err + "\n");
        }
        // The limit of the run itself would also end a client that hangs. Staying below half of it
        // shows that the client ended by its own --timeout.
        EXPECT_LT(r.took, CTL_RUN_LIMIT / 2) << "the whole reply was not bounded by --timeout";
    }
    // Every quelvarkctl run here, reaped, kept to a few megabytes.
    rusage children{};
    // The value is the largest resident size of any single child that has been waited for, not
    // their sum, and Linux gives it in kilobytes, so the bound is 64 MiB. A client that kept the
    // endless reply in memory would grow beyond it.
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 64 * 1024) << "kB at most";
}

namespace {
// Answers the opening PING at once and every later request line with "OK", each `delay` late,
// until the client goes.
class slow_server {
  public:
    slow_server(const std::string& path, std::chrono::milliseconds delay)
        : listener_(listening_unix_socket(path, 1)) {
        EXPECT_GE(listener_, 0) << strerror(errno);
        thread_ = std::thread([this, delay] { serve(delay); });
    }
    ~slow_server() {
        // Flag, join and close have to come in this order, as in the server above. The thread may
        // first have to finish a reply that it is holding back.
        stop_ = true;
        thread_.join();
        close(listener_);
    }

  private:
    static bool ready(int fd) {
        pollfd waiting{fd, POLLIN, 0};
        return poll(&waiting, 1, 100) == 1;
    }
    void serve(std::chrono::milliseconds delay) {
        int fd = -1;
        while (!stop_ && fd < 0)
            if (ready(listener_)) fd = accept(listener_, nullptr, nullptr);
        std::string line;
        // The character is declared in the loop's head so that it lives as long as the loop. If no
        // client came, the descriptor is still -1 and the body is not entered.
        for (char c = 0; fd >= 0 && !stop_;) {
            if (!ready(fd)) continue;
            if (recv(fd, &c, 1, 0) != 1) break;
            // Bytes are gathered until the line feed, since a request may arrive in pieces. The
            // line feed itself is not stored, which is why the comparison below is with "PING"
            // alone.
            if (c != '\n') {
                line += c;
                continue;
            }
            // The opening PING is spared, so the whole delay falls on the requests. The sleep
            // holds up the one thread, so delays add up when a client sends several requests in
            // turn.
            if (line != "PING") std::this_thread::sleep_for(delay);
            std::string_view reply = line == "PING" ? "PONG\n" : "OK\n";
            // The reply is a view of a literal and not of the line, so it stays valid after the
            // line has been emptied for the next request.
            line.clear();
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
        if (fd >= 0) close(fd);
    }

    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
} // namespace

// One --timeout bounds a command's whole conversation, not each of its calls: auto's two TAGs
// and its MODE, each answered 450 ms late, do not all fit in one second, so the MODE is reported
// unanswered (a loaded machine only makes the replies later).
TEST_F(Ctl, OneTimeoutBoundsEveryCallOfACommand) {
    // Both processes have the same name and thus the same suggestion, so each is made in a
    // directory of its own.
    fs::create_directory(dir + "/second");
    named_process first(dir, "camera-test"), second(dir + "/second", "camera-test");
    const std::string path = dir + "/slow.sock";
    // Two replies take 900 ms, which leaves about 100 ms of the second for the third request, and
    // that needs 450. If each request had a second of its own, all three would be answered and the
    // status would be 0.
    slow_server server(path, std::chrono::milliseconds(450));
    ctl_result r = run_ctl({"--sock=" + path, "--timeout=1", "auto", std::to_string(first.pid()),
                            std::to_string(second.pid())});
    EXPECT_EQ(r.status, 4) << r;
    EXPECT_NE(r.err.find("within 1 s; it may or may not have taken effect"), std::string::npos)
        << r.err;
}

// What each reply means to each command: the message it prints and the status it exits with,
// against a server that answers the opening PING and then the request with `reply`. Pins the
// mapping as it stands, quirks included: a PONG to a TAG is a reply like OK to `tag` but no
// answer to `run`, which then does not start the program under --strict.
TEST_F(Ctl, EachCommandReportsEachReplyByOneMapping) {
    const std::string me = std::to_string(getpid());
    // Builds the full text of the note for a request. The other tests compare only the start of
    // it, so this is where a change of its wording shows.
    auto note = [](const std::string& request) {
        return "quelvarkctl: note: the kernel is unreachable; the daemon queued '" + request +
               "' and replays it when the kernel returns\n";
    };
    const std::string queued_note = note("TAG " + me + " mira");
    const std::string path = dir + "/replies.sock";
    // `auto` sends TAG and then MODE, which the server leaves without a reply.
    named_process camera(dir, "camera-test");
    const std::string tag_camera = "TAG " + std::to_string(camera.pid()) + " paintr";
    // The server gives one reply and then stays silent, so a command with two requests waits in
    // vain for the second. This makes the outcome of each `auto` case status 4, whatever the reply
    // to its TAG was.
    const std::string mode_unanswered = "quelvarkctl: no reply from the daemon at " + path +
                                        " to 'MODE phone' within 1 s; it may or may not have "
                                        "taken effect\n";
    struct reply_case {
        std::vector<std::string> args;
        std::string reply;
        int status;
        std::string out, err; // err: "" for none; for `run`, a part that it must hold
    };
    // `ping` prints PONG even when the reply is HELLO: the opening PING has already answered its
    // question, so it does not need the line that follows. A HELLO is quoted with its line feed
    // for STATUS and without it for single lines and for PENDING. "ERR no such process" is the one
    // refusal here that is put into other words. The count in an "unreachable" reply brings a
    // second note, with singular and plural told apart, and none when it is 0.
    const std::vector<reply_case> cases{
        {{"ping"}, "HELLO\n", 0, "PONG\n", ""},
        {{"tag", me, "mira"}, "OK\n", 0, "OK\n", ""},
        {{"tag", me, "mira"}, "PONG\n", 0, "PONG\n", ""},
        {{"tag", me, "mira"},
         "OK queued (split-brain)\n",
         5,
         "OK queued (split-brain)\n",
         queued_note},
        {{"tag", me, "mira"},
         "ERR unknown agent 'mira'\n",
         1,
         "",
         "quelvarkctl: ERR unknown agent 'mira'\n"},
        {{"tag", me, "mira"},
         "ERR no such process\n",
         1,
         "",
         "quelvarkctl: process " + me + " has ended\n"},
        {{"tag", me, "mira"},
         "HELLO\n",
         4,
         "",
         "quelvarkctl: unexpected reply to 'TAG " + me + " mira': 'HELLO'\n"},
        {{"untag", me}, "ERR kernel refused\n", 1, "", "quelvarkctl: ERR kernel refused\n"},
        {{"mode", "gaming"}, "OK\n", 0, "OK\n", ""},
        {{"mode", "gaming"},
         "ERR unknown mode 'gaming' (want phone|gaming)\n",
         1,
         "",
         "quelvarkctl: ERR unknown mode 'gaming' (want phone|gaming)\n"},
        {{"status"}, "OK\nkernel text\nEND\n", 0, "kernel text\n", ""},
        {{"status"},
         "ERR kernel unreachable (split-brain, 2 queued)\n",
         1,
         "",
         "quelvarkctl: ERR kernel unreachable (split-brain, 2 queued)\n"
         "quelvarkctl: note: 2 actions wait for the kernel; 'quelvarkctl pending' lists them\n"},
        {{"status"},
         "ERR kernel unreachable (split-brain, 1 queued)\n",
         1,
         "",
         "quelvarkctl: ERR kernel unreachable (split-brain, 1 queued)\n"
         "quelvarkctl: note: 1 action waits for the kernel; 'quelvarkctl pending' lists it\n"},
        {{"status"}, "HELLO\n", 4, "", "quelvarkctl: unexpected reply to 'STATUS': 'HELLO\\n'\n"},
        {{"agents"}, "ERR permission denied\n", 1, "", "quelvarkctl: ERR permission denied\n"},
        {{"pending"},
         "OK\n37 TAG 812 mira\nEND\n",
         0,
         "WAITED  ACTION\n37s     TAG 812 mira\n",
         ""},
        {{"pending", "--json"}, "OK\nEND\n", 0, "[]\n", ""},
        {{"pending"}, "ERR unknown command\n", 1, "", "quelvarkctl: ERR unknown command\n"},
        {{"pending"}, "HELLO\n", 4, "", "quelvarkctl: unexpected reply to 'PENDING': 'HELLO'\n"},
        {{"send"}, "ERR busy\n", 1, "ERR busy\n", ""},
        {{"send"}, "PONG\n", 0, "PONG\n", ""},
        {{"send"}, "HELLO\n", 0, "HELLO\n", ""},
        {{"run", "--strict", "mira", "--", "true"}, "PONG\n", 4, "", "(--strict): PONG\n"},
        {{"run", "--strict", "mira", "--", "true"}, "HELLO\n", 4, "", "(--strict): HELLO\n"},
        {{"run", "--strict", "mira", "--", "true"},
         "ERR unknown agent 'mira'\n",
         1,
         "",
         "ERR unknown agent 'mira'"},
        {{"run", "--strict", "mira", "--", "true"},
         "OK queued (split-brain)\n",
         1,
         "",
         "the daemon only queued"},
        // Every form of output, byte for byte.
        {{"--json", "ping"},
         "HELLO\n",
         0,
         "{\"request\": \"PING\", \"reply\": \"PONG\", \"queued\": false}\n",
         ""},
        {{"tag", me, "mira", "--json"},
         "OK\n",
         0,
         "{\"request\": \"TAG " + me + " mira\", \"reply\": \"OK\", \"queued\": false}\n",
         ""},
        {{"--json", "untag", me},
         "OK queued (split-brain)\n",
         5,
         "{\"request\": \"UNTAG " + me +
             "\", \"reply\": \"OK queued (split-brain)\", \"queued\": true}\n",
         note("UNTAG " + me)},
        {{"--json", "untag", me},
         "ERR kernel refused\n",
         1,
         "",
         "quelvarkctl: ERR kernel refused\n"},
        {{"mode", "gaming"},
         "OK queued (split-brain)\n",
         5,
         "OK queued (split-brain)\n",
         note("MODE gaming")},
        {{"mode", "gaming"}, "OK done\x1b[2J\n", 0, "OK done\\x1b[2J\n", ""},
        {{"status", "--json"},
         "OK\nkernel text\n1 mira role=w\x01\nEND\n",
         0,
         "{\"lines\": [\"kernel text\", \"1 mira role=w\\u0001\"], \"agents\": [{\"id\": 1, "
         "\"name\": \"mira\", \"role\": \"w\\u0001\"}]}\n",
         ""},
        {{"status"}, "OK\nkernel\ttext\x1b[2J\nEND\n", 0, "kernel\ttext\\x1b[2J\n", ""},
        {{"status", "--json"},
         "ERR kernel unreachable (split-brain, 0 queued)\n",
         1,
         "",
         "quelvarkctl: ERR kernel unreachable (split-brain, 0 queued)\n"},
        {{"agents"},
         "OK\n1 brood-00 role=sched\n12 m\\x role=w\nEND\n",
         0,
         "ID  NAME      ROLE\n1   brood-00  sched\n12  m\\\\x      w\n",
         ""},
        {{"agents", "--no-legend"},
         "OK\n1 brood-00 role=sched\nEND\n",
         0,
         "1  brood-00  sched\n",
         ""},
        {{"agents", "--json"},
         "OK\n1 brood-00 role=sched\nEND\n",
         0,
         "[\n  {\"id\": 1, \"name\": \"brood-00\", \"role\": \"sched\"}\n]\n",
         ""},
        {{"agents"}, "HELLO\n", 4, "", "quelvarkctl: unexpected reply to 'STATUS': 'HELLO\\n'\n"},
        {{"pending"}, "OK\nEND\n", 0, "No actions are queued for the kernel.\n", ""},
        {{"pending", "--no-legend"}, "OK\nEND\n", 0, "", ""},
        {{"pending", "--no-legend"},
         "OK\n37 TAG 812 mira\n5 MODE gaming\nEND\n",
         0,
         "37s  TAG 812 mira\n5s   MODE gaming\n",
         ""},
        {{"pending", "--json"},
         "OK\n37 TAG 812 mira\nEND\n",
         0,
         "[\n  {\"seconds\": 37, \"action\": \"TAG 812 mira\"}\n]\n",
         ""},
        {{"pending", "--json"},
         "OK queued (split-brain)\n",
         4,
         "",
         "quelvarkctl: unexpected reply to 'PENDING': 'OK queued (split-brain)'\n"},
        {{"auto", std::to_string(camera.pid())},
         "OK\n",
         4,
         tag_camera + " -> OK\n",
         mode_unanswered},
        {{"auto", std::to_string(camera.pid())},
         "OK queued (split-brain)\n",
         4,
         tag_camera + " -> OK queued (split-brain)\n",
         note(tag_camera) + mode_unanswered},
        {{"auto", std::to_string(camera.pid())},
         "ERR unknown agent 'paintr'\n",
         4,
         "",
         "quelvarkctl: " + tag_camera + ": ERR unknown agent 'paintr'\n" + mode_unanswered},
        {{"auto", std::to_string(camera.pid())},
         "HELLO\n",
         4,
         "",
         "quelvarkctl: " + tag_camera + ": HELLO\n" + mode_unanswered},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.args.front() + " given " + c.reply);
        fs::remove(path);
        // The stream is empty, so the server falls silent after its one reply and the pause has no
        // effect.
        streaming_server server(path, c.reply, "", std::chrono::milliseconds(0));
        // The options go in front of the case's own words. For `run` they could not be added at
        // the end, where they would belong to the program.
        std::vector<std::string> args{"--sock=" + path, "--timeout=1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // `send` takes its request from standard input, and what it sends does not matter, since
        // the server answers any line with the same reply.
        ctl_result r = run_ctl(args, {}, c.args.front() == "send" ? "TAG 812 mira\n" : "");
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, c.out);
        // The messages of `run` can hold the pid of a child that the test does not know
        // beforehand, so a part of the text has to do. The other commands are compared byte for
        // byte.
        if (c.args.front() == "run")
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
    }
}
