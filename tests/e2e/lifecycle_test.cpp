// Start-up, configuration, the control socket's life and shutdown of the real daemon.

#include "daemon_harness.h"
#include "swappable_path.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A path under `dir` of exactly `length` bytes, its last component padded with `fill`.
std::string path_of_length(const std::string& dir, size_t length, char fill) {
    std::string path = dir + "/";
    path.append(length - path.size(), fill);
    return path;
}
} // namespace

// Where the kernel directory and the socket come from: the environment, then the options in
// order, each later one winning; anything else on the command line is ignored. Every case
// runs a daemon and checks the starting line and which directory and socket it really used.
TEST_F(DaemonTest, ConfigurationComesFromEnvironmentThenOptionsLaterWinning) {
    // A second kernel directory with one agent, so that the log shows which one was read.
    const std::string decoy = dir + "/decoy";
    KernelDir(decoy, "7 decoy role=x\n");
    const std::string sock_a = dir + "/a.sock", sock_b = dir + "/b.sock";

    enum class kernel_read { kernel, decoy, unchecked };
    struct config_case {
        const char* name;
        std::vector<std::string> env, args;
        std::string proc, sock; // as the starting line shows them
        kernel_read reads;
    };
    // {K} is the kernel directory, {D} the decoy, {A} and {B} two socket paths.
    const std::vector<config_case> cases = {
        {"environment only",
         {"QUELVARK_PROC={D}", "QUELVARK_SOCK={A}"},
         {},
         "{D}",
         "{A}",
         kernel_read::decoy},
        {"options beat the environment",
         {"QUELVARK_PROC={D}", "QUELVARK_SOCK={A}"},
         {"--proc={K}", "--sock={B}"},
         "{K}",
         "{B}",
         kernel_read::kernel},
        {"environment socket with an option kernel",
         {"QUELVARK_SOCK={A}"},
         {"--proc={K}"},
         "{K}",
         "{A}",
         kernel_read::kernel},
        {"later options win",
         {},
         {"--proc={D}", "--sock={A}", "--proc={K}", "--sock={B}"},
         "{K}",
         "{B}",
         kernel_read::kernel},
        {"later options win, interleaved",
         {},
         {"--sock={B}", "--proc={K}", "--sock={A}", "--proc={D}"},
         "{D}",
         "{A}",
         kernel_read::decoy},
        {"look-alike words that do not begin with a dash are ignored",
         {"QUELVARK_PROC={K}", "QUELVARK_SOCK={A}"},
         {"{D}", "{B}", "proc={D}", " --sock={B}", "x--proc={D}", "sock:{B}", ""},
         "{K}",
         "{A}",
         kernel_read::kernel},
        {"words after real options change nothing",
         {},
         {"--proc={K}", "--sock={B}", "proc", "sock={A}"},
         "{K}",
         "{B}",
         kernel_read::kernel},
        {"empty environment kernel directory is taken as given",
         {"QUELVARK_PROC="},
         {"--sock={A}"},
         "",
         "{A}",
         kernel_read::unchecked},
        {"empty option kernel directory is taken as given",
         {"QUELVARK_PROC={K}"},
         {"--proc=", "--sock={A}"},
         "",
         "{A}",
         kernel_read::unchecked},
        {"default kernel directory",
         {},
         {"--sock={A}"},
         "/proc/quelvark",
         "{A}",
         kernel_read::unchecked},
    };
    auto fill = [&](const std::string& text) {
        std::string out = replace_all(text, "{K}", kernel_dir);
        out = replace_all(out, "{D}", decoy);
        out = replace_all(out, "{A}", sock_a);
        return replace_all(out, "{B}", sock_b);
    };

    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env, args;
        for (const auto& e : c.env)
            env.push_back(fill(e));
        for (const auto& a : c.args)
            args.push_back(fill(a));
        const std::string proc = fill(c.proc), sock = fill(c.sock);
        const std::string other_sock = sock == sock_a ? sock_b : sock_a;
        const std::string case_log = dir + "/config" + std::to_string(index++) + ".log";

        daemon_process d;
        d.start(args, case_log, env);
        ASSERT_TRUE(d.wait_for_event(log_event::LISTENING)) << read_file(case_log);
        auto lines = log_messages(d.log());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), starting_line(proc, sock));
        EXPECT_EQ(lines.back(), event_text(log_event::LISTENING, sock.c_str()));
        if (c.reads == kernel_read::kernel) {
            EXPECT_EQ(count_messages(d.log(), event_text(log_event::AGENTS_RESOLVED, size_t{3})), 1)
                << d.log();
        } else if (c.reads == kernel_read::decoy) {
            EXPECT_EQ(count_messages(d.log(), event_text(log_event::AGENTS_RESOLVED, size_t{1})), 1)
                << d.log();
        }
        EXPECT_TRUE(is_socket(sock));
        EXPECT_FALSE(fs::exists(other_sock));
        {
            client c1(sock);
            EXPECT_EQ(c1.ask("PING\n"), "PONG\n");
        }
        EXPECT_EQ(d.stop(), 0);
        EXPECT_FALSE(fs::exists(sock));
    }
}

// An empty socket path, from the environment or an option, is refused like a missing file.
TEST_F(DaemonTest, EmptySocketPathFromEnvironmentOrOptionIsRefused) {
    struct empty_case {
        const char* name;
        std::vector<std::string> env, args;
    };
    const std::vector<empty_case> cases = {
        {"environment", {"QUELVARK_SOCK="}, {"--proc=" + kernel_dir}},
        {"option after a good one", {}, {"--proc=" + kernel_dir, "--sock=" + sock_path, "--sock="}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string case_log = dir + "/empty" + std::to_string(index++) + ".log";
        daemon_process d;
        d.start(c.args, case_log, c.env);
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_EQ(log_messages(d.log()),
                  (std::vector<std::string>{starting_line(kernel_dir, ""),
                                            event_text(log_event::AGENTS_RESOLVED, size_t{3}),
                                            "bind: No such file or directory",
                                            socket_path_unusable("")}));
        EXPECT_TRUE(sockets_under(dir).empty());
    }
}

// With the socket path left to its default the daemon must not touch the system's real socket,
// so it is started with a kernel directory it refuses before it reaches the socket; the default
// kernel directory is seen in the configuration test above.
// Run as root, the daemon refuses a kernel directory that another user owns, or that others
// may write, before it makes its socket: a configuration error, status 2.
TEST_F(DaemonTest, KernelDirectoryRootDoesNotControlIsRefusedAtStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the directory to another user";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
    };
    for (const Case& c : {Case{"another user's", 65534, 0755}, Case{"others may write", 0, 0777}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(kernel_dir.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(kernel_dir.c_str(), c.mode), 0);
        daemon_process d;
        d.start({"--proc=" + kernel_dir, "--sock=" + sock_path}, dir + "/untrusted.log");
        EXPECT_EQ(d.wait_exit(), 2);
        std::vector<std::string> lines = log_messages(d.log());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back() + "\n",
                  event_text(log_event::DIRECTORY_NOT_ROOTS, kernel_dir.c_str()));
        EXPECT_FALSE(std::filesystem::exists(sock_path));
    }
}

// Found on an idle tick, a kernel directory that root no longer controls is neither read nor
// written: requests are queued as in split-brain, STATUS cannot be read, until a tick finds the
// directory root's again and the queue is replayed. The pid is above any pid_max, so no process
// of the machine can have it and the replay cannot drop it as stale.
TEST_F(DaemonTest, KernelDirectoryGivenAwayLaterIsNeverTouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the directory to another user";
    start_daemon();
    ASSERT_EQ(chown(kernel_dir.c_str(), 65534, 0), 0);
    ASSERT_TRUE(daemon.wait_for_message(
        event_text(log_event::DIRECTORY_UNTRUSTED, kernel_dir.c_str()), 12s))
        << daemon.log();
    const size_t resolved = count_events(daemon.log(), log_event::AGENTS_RESOLVED);
    client c(sock_path);
    EXPECT_EQ(c.ask("TAG 2147480812 mira\n"), "OK queued (split-brain)\n");
    EXPECT_EQ(c.ask("STATUS\n"), "ERR kernel unreachable (split-brain, 1 queued)\n");
    c.close_now();
    EXPECT_EQ(kernel->get(TAG_FILE), "");
    ASSERT_EQ(chown(kernel_dir.c_str(), 0, 0), 0);
    EXPECT_TRUE(
        daemon.wait_for_message(event_text(log_event::REPLAYED, "TAG 2147480812 mira"), 12s))
        << daemon.log();
    EXPECT_EQ(kernel->get(TAG_FILE), "2147480812 2");
    EXPECT_EQ(count_events(daemon.log(), log_event::AGENTS_RESOLVED), resolved + 1)
        << "status was read while the directory was another user's";
    EXPECT_EQ(count_events(daemon.log(), log_event::DIRECTORY_UNTRUSTED), 1);
}

// Run as root, the daemon judges every component of the way to its kernel directory, as a
// user would try it: a directory of another user's (65534) anywhere above the kernel directory,
// that user's link to a directory only root may enter (holding a secret `status`) in its place,
// a component its group may write, or another user's link at the end, each stops the start
// before the socket is made. A root's sticky directory on the way, as /tmp, whose entries are
// root's, does not.
TEST_F(DaemonTest, KernelDirectoryOnAWayAnotherUserControlsIsRefusedAtStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give directories to another user";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    struct Case {
        const char* what;
        // Arranges the way under its own directory; returns the kernel directory to use.
        std::function<std::string(const swappable_kernel_dir&, const std::string& under)> way;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the parent another user's",
         [](const swappable_kernel_dir& way, const std::string&) {
             way.give_parent_to_user();
             return way.kernel_dir();
         },
         true},
        {"swapped by the parent's user for a link to root's directory",
         [](const swappable_kernel_dir& way, const std::string&) {
             way.give_parent_to_user();
             EXPECT_TRUE(way.swap_as_user());
             return way.kernel_dir();
         },
         true},
        {"the parent writable by its group",
         [](const swappable_kernel_dir& way, const std::string&) {
             EXPECT_EQ(chmod(way.parent().c_str(), 0775), 0);
             return way.kernel_dir();
         },
         true},
        {"another user's link at the end, to root's directory",
         [](const swappable_kernel_dir& way, const std::string& under) {
             const std::string link = under + "/link";
             fs::create_symlink(way.secret_dir(), link);
             EXPECT_EQ(lchown(link.c_str(), OTHER_USER, OTHER_USER), 0);
             return link;
         },
         true},
        {"through root's sticky directory",
         [](const swappable_kernel_dir& way, const std::string&) {
             EXPECT_EQ(chmod(way.parent().c_str(), 01777), 0);
             return way.kernel_dir();
         },
         false},
    };
    int index = 0;
    for (const Case& arranged : cases) {
        SCOPED_TRACE(arranged.what);
        const std::string under = dir + "/way" + std::to_string(index++);
        fs::create_directory(under);
        swappable_kernel_dir way(under, THREE_AGENTS);
        const std::string proc = arranged.way(way, under);
        daemon_process d;
        d.start({"--proc=" + proc, "--sock=" + sock_path}, under + ".log");
        if (arranged.refused) {
            EXPECT_EQ(d.wait_exit(), 2);
            std::vector<std::string> lines = log_messages(d.log());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back() + "\n",
                      event_text(log_event::DIRECTORY_NOT_ROOTS, proc.c_str()));
            EXPECT_FALSE(fs::exists(sock_path));
        }
        if (d.running()) {
            ASSERT_TRUE(wait_until([&] { return is_socket(sock_path); })) << d.log();
            client c(sock_path);
            const std::string reply = c.ask("STATUS\n");
            EXPECT_EQ(reply.find(SECRET_TEXT), std::string::npos) << "root's file was served";
            if (!arranged.refused) {
                EXPECT_EQ(reply, "OK\n" + std::string(THREE_AGENTS) + "\nEND\n");
            }
            c.close_now();
            EXPECT_EQ(d.stop(), 0);
        }
        EXPECT_EQ(read_file(way.secret_dir() + "/" + TAG_FILE), "");
    }
}

// The reproduction after start: the daemon runs on a way root controls, then the kernel
// directory's parent is given to another user, who swaps the kernel directory for a link to a
// directory only root may enter. No request reads or writes through the link: until the next
// idle tick the daemon reaches the directory it checked, through the descriptor it holds;
// that tick finds the way untrusted, and from then on requests are queued in split-brain.
TEST_F(DaemonTest, KernelDirectorySwappedAfterStartIsNeitherReadNorWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory to another user";
    swappable_kernel_dir way(dir, THREE_AGENTS);
    kernel_dir = way.kernel_dir();
    start_daemon();
    way.give_parent_to_user();
    ASSERT_TRUE(way.swap_as_user());
    const std::string unreachable = "ERR kernel unreachable (split-brain, ";
    {
        client c(sock_path);
        const std::string reply = c.ask("STATUS\n");
        EXPECT_EQ(reply.find(SECRET_TEXT), std::string::npos) << "root's file was served";
        EXPECT_TRUE(reply == "OK\n" + std::string(THREE_AGENTS) + "\nEND\n" ||
                    reply.starts_with(unreachable))
            << reply;
        const std::string tagged = c.ask("TAG 2147480812 mira\n");
        EXPECT_TRUE(tagged == "OK\n" || tagged == "OK queued (split-brain)\n") << tagged;
        c.close_now();
        EXPECT_EQ(read_file(way.secret_dir() + "/" + TAG_FILE), "") << "root's file was written";
    }
    ASSERT_TRUE(daemon.wait_for_message(
        event_text(log_event::DIRECTORY_UNTRUSTED, kernel_dir.c_str()), 12s))
        << daemon.log();
    client c(sock_path);
    EXPECT_TRUE(c.ask("STATUS\n").starts_with(unreachable));
    EXPECT_EQ(c.ask("TAG 2147480813 mira\n"), "OK queued (split-brain)\n");
    c.close_now();
    EXPECT_EQ(read_file(way.secret_dir() + "/" + TAG_FILE), "");
    EXPECT_EQ(daemon.log().find(SECRET_TEXT), std::string::npos);
}

TEST_F(DaemonTest, OverlongKernelDirectoryIsRefusedBeforeTheSocket) {
    if (fs::exists("/dev/socket/quelvark")) GTEST_SKIP() << "a socket exists at the default path";
    // "<dir>/status" has to fit 255 bytes: a directory of 248 bytes fits, 249 does not.
    const std::string fits = path_of_length(dir, 248, 'k');
    KernelDir(fits, THREE_AGENTS);

    struct proc_case {
        size_t length;
        bool give_sock; // without it the starting line shows the default socket path
        bool refused;
    };
    const std::vector<proc_case> cases = {
        {248, true, false},
        {249, true, true},
        {400, false, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("kernel directory of " + std::to_string(c.length) + " bytes");
        const std::string proc = c.length == 248 ? fits : path_of_length(dir, c.length, 'k');
        const std::string sock = c.give_sock ? sock_path : "/dev/socket/quelvark";
        std::vector<std::string> args{"--proc=" + proc};
        if (c.give_sock) args.push_back("--sock=" + sock_path);
        const std::string case_log = dir + "/proc" + std::to_string(index++) + ".log";
        daemon_process d;
        d.start(args, case_log);
        if (!c.refused) {
            ASSERT_TRUE(d.wait_for_event(log_event::LISTENING)) << d.log();
            EXPECT_EQ(count_messages(d.log(), event_text(log_event::AGENTS_RESOLVED, size_t{3})),
                      1);
            EXPECT_EQ(d.stop(), 0);
            continue;
        }
        EXPECT_EQ(d.wait_exit(), 2); // a configuration error
        auto lines = log_messages(d.log());
        ASSERT_EQ(lines.size(), 2u) << d.log();
        EXPECT_EQ(lines[0], starting_line(proc, sock));
        // Printed whole, with its line end: the refusal names the directory.
        std::optional<std::vector<std::string>> refusal =
            event_fields(lines[1] + "\n", log_event::PROC_BASE_TOO_LONG);
        ASSERT_TRUE(refusal) << lines[1];
        EXPECT_EQ(refusal->back(), proc);
        EXPECT_TRUE(sockets_under(dir).empty());
        EXPECT_FALSE(fs::exists("/dev/socket/quelvark"));
    }
}

// SIGTERM or SIGINT with no client: the shutdown line at once (no idle tick waited for), the
// socket removed, status 0. The socket is world-writable whatever the daemon's umask.
TEST_F(DaemonTest, ShutdownSignalWhileIdleRemovesTheSocket) {
    daemon_file_mask = 077;
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        start_daemon();
        struct stat st {};
        ASSERT_EQ(lstat(sock_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0666u);

        daemon.signal(sig);
        EXPECT_EQ(daemon.wait_exit(3s), 0);
        EXPECT_FALSE(fs::exists(sock_path));
        std::vector<std::string> expected = start_up_messages(kernel_dir, sock_path);
        expected.push_back(event_text(log_event::SHUTTING_DOWN, size_t{0}));
        EXPECT_EQ(messages(), expected);
        const std::regex stamped(R"(\[\d\d:\d\d:\d\d\] quelvarkd: .+)");
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
}

// SIGINT that arrives while the first read of `status` is blocked: start-up still binds and
// logs that it listens, and the daemon then shuts down at once.
TEST_F(DaemonTest, SigintDuringFirstRefreshStillListensThenShutsDown) {
    ASSERT_TRUE(kernel->make_fifo(STATUS_FILE));
    daemon.start({"--proc=" + kernel_dir, "--sock=" + sock_path}, log_path);
    ASSERT_TRUE(daemon.wait_for_event(log_event::STARTING));
    // A fixed wait, for what it shows is that the daemon does not listen before status is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_events(log(), log_event::LISTENING), 0) << "did not wait for status";

    daemon.signal(SIGINT);
    // Time for the signal to arrive while the read blocks (arriving after it, it would end the
    // daemon the same way).
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(kernel->feed_fifo(STATUS_FILE, THREE_AGENTS)) << "the daemon never read status";
    EXPECT_EQ(daemon.wait_exit(), 0);
    std::vector<std::string> expected = start_up_messages(kernel_dir, sock_path);
    expected.push_back(event_text(log_event::SHUTTING_DOWN, size_t{0}));
    EXPECT_EQ(messages(), expected);
    EXPECT_FALSE(fs::exists(sock_path));
}

TEST_F(DaemonTest, SocketInMissingDirectoryFailsAfterTheFirstRefresh) {
    const std::string missing = dir + "/missing/q.sock";
    daemon.start({"--proc=" + kernel_dir, "--sock=" + missing}, log_path);
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              starting_line(kernel_dir, missing),
                              event_text(log_event::AGENTS_RESOLVED, size_t{3}),
                              "bind: No such file or directory", socket_path_unusable(missing)}));
    EXPECT_FALSE(fs::exists(dir + "/missing"));
}

// A socket path that does not fit the 108-byte address is refused before any path is touched:
// neither the whole path nor its 107-byte prefix is removed or bound. 107 bytes still fit.
TEST_F(DaemonTest, SocketPathMustFitTheAddress) {
    struct length_case {
        size_t length;
        bool fits;
    };
    const std::vector<length_case> cases = {{107, true}, {108, false}, {200, false}};
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("socket path of " + std::to_string(c.length) + " bytes");
        const std::string sock = path_of_length(dir, c.length, static_cast<char>('a' + index));
        const std::string case_log = dir + "/len" + std::to_string(index++) + ".log";
        daemon_process d;
        if (c.fits) {
            d.start({"--proc=" + kernel_dir, "--sock=" + sock}, case_log);
            ASSERT_TRUE(d.wait_for_message(event_text(log_event::LISTENING, sock.c_str())))
                << d.log();
            EXPECT_TRUE(is_socket(sock));
            {
                client cl(sock);
                EXPECT_EQ(cl.ask("PING\n"), "PONG\n");
            }
            EXPECT_EQ(d.stop(), 0);
            EXPECT_FALSE(fs::exists(sock));
            continue;
        }
        const std::string prefix = sock.substr(0, 107);
        replace_file(sock, "whole path\n");
        replace_file(prefix, "prefix\n");
        d.start({"--proc=" + kernel_dir, "--sock=" + sock}, case_log);
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_EQ(
            log_messages(d.log()),
            (std::vector<std::string>{starting_line(kernel_dir, sock),
                                      event_text(log_event::AGENTS_RESOLVED, size_t{3}),
                                      "bind: File name too long", socket_path_unusable(sock)}));
        EXPECT_EQ(read_file(sock), "whole path\n");
        EXPECT_EQ(read_file(prefix), "prefix\n");
        EXPECT_TRUE(sockets_under(dir).empty());
    }
}

// Whatever an earlier run or anything else left at the socket path is replaced, as long as no
// daemon accepts connections there.
TEST_F(DaemonTest, LeftoverAtSocketPathIsReplaced) {
    struct leftover_case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<leftover_case> cases = {
        {"regular file", [&] { replace_file(sock_path, "left over\n"); }},
        {"socket nobody listens on", [&] { make_stale_socket(sock_path); }},
        {"socket of a killed daemon",
         [&] {
             daemon_process killed;
             killed.start({"--proc=" + kernel_dir, "--sock=" + sock_path}, dir + "/killed.log");
             ASSERT_TRUE(killed.wait_for_event(log_event::LISTENING));
             killed.signal(SIGKILL);
             EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
             EXPECT_TRUE(is_socket(sock_path));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        ASSERT_TRUE(fs::exists(fs::symlink_status(sock_path)));
        start_daemon();
        EXPECT_TRUE(is_socket(sock_path));
        {
            client cl(sock_path);
            EXPECT_EQ(cl.ask("PING\n"), "PONG\n");
        }
        EXPECT_EQ(daemon.stop(), 0);
        EXPECT_FALSE(fs::exists(sock_path));
    }
}

// A second daemon on the socket of a live one gives up and leaves the socket alone, whether the
// first is idle or busy with a client.
TEST_F(DaemonTest, SecondDaemonOnALiveSocketGivesUp) {
    start_daemon();
    struct stat before {};
    ASSERT_EQ(lstat(sock_path.c_str(), &before), 0);

    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "first daemon serving a client" : "first daemon idle");
        std::optional<client> holder;
        if (busy) {
            holder.emplace(sock_path);
            EXPECT_EQ(holder->ask("PING\n"), "PONG\n");
        }
        const std::string second_log = dir + (busy ? "/second-busy.log" : "/second-idle.log");
        daemon_process second;
        second.start({"--proc=" + kernel_dir, "--sock=" + sock_path}, second_log);
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_EQ(log_messages(second.log()),
                  (std::vector<std::string>{starting_line(kernel_dir, sock_path),
                                            event_text(log_event::AGENTS_RESOLVED, size_t{3}),
                                            "bind: Address already in use",
                                            socket_path_unusable(sock_path)}));
        if (holder) {
            EXPECT_EQ(holder->ask("PING\n"), "PONG\n");
            holder.reset();
        }

        struct stat after {};
        ASSERT_EQ(lstat(sock_path.c_str(), &after), 0);
        EXPECT_TRUE(S_ISSOCK(after.st_mode));
        EXPECT_EQ(after.st_ino, before.st_ino) << "the socket entry was replaced";
        client cl(sock_path);
        EXPECT_EQ(cl.ask("PING\n"), "PONG\n");
    }
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(fs::exists(sock_path));
}
