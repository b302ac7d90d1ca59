// The access policy of the real daemon, with the real quelvarkctl as the client, run as users
// other than the test's: root may do anything; under --policy=owner another user may TAG and
// UNTAG only its own processes and may not change the mode, unless it is in the admin group.

#include "commands.h"
#include "daemon_harness.h"
#include "log.h"
#include "pending.h"
#include "process.h"
#include "refusal_log.h"

#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct ctl_output {
    std::optional<int> status;
    std::string out;
};

// The daemon's line for a request it refuses to the user `uid`.
std::string refusal(const std::string& request, uid_t uid) {
    return event_text(log_event::REFUSED, request.c_str(), uid);
}

// A group other than root's and nogroup that the system knows, for the admin group.
const group* some_other_group() {
    for (const char* name : {"users", "staff", "adm", "daemon"})
        if (const group* found = getgrnam(name); found && found->gr_gid != 0) return found;
    return nullptr;
}

class AccessPolicy : public DaemonTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to run clients as other users";
        DaemonTest::SetUp();
        // Other users reach the socket and the client through the test's directory.
        chmod(dir.c_str(), 0755);
        ctl_path_ = copy_for_other_users(QUELVARKCTL_PATH, dir);
    }

    // quelvarkctl send, as `who`: the request lines of `input` and the replies it prints.
    ctl_output send_as(const std::optional<process_identity>& who, const std::string& input) {
        return ctl_as(who, {"send"}, input);
    }

    // quelvarkctl with `args` on the daemon's socket, as `who`, standard input from `input`.
    ctl_output ctl_as(const std::optional<process_identity>& who,
                      const std::vector<std::string>& args, const std::string& input = "") {
        const std::string base = dir + "/ctl" + std::to_string(++runs_);
        write_file(base + ".in", input);
        child_spec launch;
        launch.argv = target_command(ctl_path_);
        launch.argv.push_back("--sock=" + sock_path);
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = environment_without({"QUELVARK_SOCK"});
        launch.in = to_file(base + ".in");
        launch.out = to_file(base + ".out");
        launch.err = to_file(base + ".err");
        launch.run_as = who;
        std::optional<int> status = run_to_end(launch, 20s);
        return {status, read_file(base + ".out")};
    }

    // A process of `who` whose pid the test may tag, once it runs as `who`: the child takes its
    // identity after the fork, and a request sent before that would find it root's.
    child_process own_process(const process_identity& who) {
        child_spec launch = sleeping_child();
        launch.run_as = who;
        child_process process;
        EXPECT_EQ(process.start(launch), 0);
        EXPECT_TRUE(wait_until([&] {
            std::optional<status_fields> status = read_process_status(process.pid());
            return status && status->real_uid == who.uid && status->saved_uid == who.uid;
        }));
        return process;
    }

    std::vector<std::string> refusals() const {
        std::vector<std::string> found;
        for (const std::string& message : messages())
            if (is_event(message, log_event::REFUSED)) found.push_back(message);
        return found;
    }

    void write_file(const std::string& path, std::string_view content) const {
        std::ofstream(path, std::ios::binary) << content;
    }

  private:
    int runs_ = 0;
    std::string ctl_path_;
};

const process_identity nobody{NOBODY, NOGROUP, {}};

TEST_F(AccessPolicy, OwnerPolicyLetsAUserSteerOnlyItsOwnProcesses) {
    start_daemon({"--policy=owner"});
    child_process mine = own_process(nobody);
    const std::string pid = std::to_string(mine.pid());

    ctl_output user = send_as(nobody, "TAG " + pid + " mira\nUNTAG " + pid +
                                          "\nTAG 1 brood-00\nUNTAG 1\nMODE gaming\nPING\n");
    EXPECT_EQ(user.out, "OK\nOK\nERR permission denied\nERR permission denied\n"
                        "ERR permission denied\nPONG\n");
    EXPECT_EQ(user.status, 1) << "quelvarkctl send exits 1 when a reply is ERR";
    EXPECT_EQ(refusals(), (std::vector<std::string>{refusal("TAG 1 brood-00", NOBODY),
                                                    refusal("UNTAG 1", NOBODY),
                                                    refusal("MODE gaming", NOBODY)}));
    // Who asked for what was done: the user, as its credentials were read at accept.
    for (const std::vector<std::string>& asked : events_in(log(), log_event::ASKED_BY))
        EXPECT_EQ(asked[0], std::to_string(NOBODY));
    EXPECT_EQ(events_in(log(), log_event::ASKED_BY).size(), 2u) << log();
    // Only the allowed requests reached the kernel's files.
    EXPECT_EQ(kernel->get(TAG_FILE), pid + " 2");
    EXPECT_EQ(kernel->get(UNTAG_FILE), pid);
    EXPECT_EQ(kernel->get(MODE_FILE), "");
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::POLICY_OWNER, "(none)")));

    kernel->empty_control_files();
    ctl_output root = send_as(std::nullopt, "TAG 1 brood-00\nMODE gaming\nUNTAG 1\n");
    EXPECT_EQ(root.out, "OK\nOK\nOK\n");
    EXPECT_EQ(kernel->get(MODE_FILE), "gaming");
    EXPECT_EQ(kernel->get(UNTAG_FILE), "1");
    EXPECT_EQ(refusals().size(), 3u);
}

// quelvarkctl run tags the program it starts, which is the user's own: it works under the
// owner policy as under the open one.
TEST_F(AccessPolicy, RunTagsTheUsersOwnProgramUnderOwner) {
    start_daemon({"--policy=owner"});
    ctl_output run = ctl_as(nobody, {"run", "mira", "--strict", "--", "/bin/sh", "-c", "echo $$"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(kernel->get(TAG_FILE), run.out.substr(0, run.out.find('\n')) + " 2");
    EXPECT_EQ(refusals(), std::vector<std::string>{}) << log();
}

// A member of the admin group, by its own group or a supplementary one, may change the mode
// and steer any process; the same user outside the group may not.
TEST_F(AccessPolicy, AdminGroupMembersMayDoWhatRootMay) {
    const group* admins = some_other_group();
    if (!admins) GTEST_SKIP() << "no group to make the admin group of";
    const std::string name = admins->gr_name;
    const gid_t admin_gid = admins->gr_gid;
    start_daemon({"--policy=owner", "--admin-group=" + name});
    struct Case {
        const char* what;
        process_identity who;
        std::string replies;
    };
    // The identities are made before the table: GCC 12 at -O3 warns, wrongly, that a vector
    // made inside the table's initializer list may be destroyed uninitialized.
    const process_identity in_by_supplementary{NOBODY, NOGROUP, {NOGROUP, admin_gid}};
    // The kernel lists supplementary groups in order of their ids: here the admin group is not
    // the first it lists.
    const process_identity in_by_later_supplementary{
        NOBODY, NOGROUP, {NOGROUP, admin_gid, admin_gid - 1}};
    const process_identity in_by_own{NOBODY, admin_gid, {}};
    const process_identity outside{NOBODY, NOGROUP, {NOGROUP}};
    const std::vector<Case> cases = {
        {"supplementary group", in_by_supplementary, "OK\nOK\n"},
        {"supplementary group listed after another", in_by_later_supplementary, "OK\nOK\n"},
        {"own group", in_by_own, "OK\nOK\n"},
        {"not in the group", outside,
         "ERR permission denied\n"
         "ERR permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // qemu-user asks the kernel for SO_PEERGROUPS with room for one int and answers ERANGE:
        // under it the daemon sees no supplementary group.
        if (target_is_emulated() && c.who.groups.size() > 1) continue;
        EXPECT_EQ(send_as(c.who, "MODE gaming\nTAG 1 mira\n").out, c.replies);
    }
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::POLICY_OWNER, name.c_str())));
}

// Without an admin group, the administrator is the user root, whatever its groups: root in
// nogroup may change the mode, and a user whose own or supplementary group is root's may not.
TEST_F(AccessPolicy, AdministratorIsUserRootNotGroupRoot) {
    start_daemon({"--policy=owner"});
    struct Case {
        const char* what;
        process_identity who;
        std::string replies;
    };
    const process_identity root_in_nogroup{0, NOGROUP, {NOGROUP}};
    const process_identity user_in_root_group{NOBODY, 0, {0}};
    const process_identity user_with_root_group_added{NOBODY, NOGROUP, {NOGROUP, 0}};
    const std::vector<Case> cases = {
        {"root in nogroup", root_in_nogroup, "OK\nOK\n"},
        {"a user whose own group is root's", user_in_root_group,
         "ERR permission denied\nERR permission denied\n"},
        {"a user with root's group among others", user_with_root_group_added,
         "ERR permission denied\nERR permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (target_is_emulated() && c.who.groups.size() > 1) continue;
        EXPECT_EQ(send_as(c.who, "MODE gaming\nTAG 1 mira\n").out, c.replies);
    }
}

// A setuid program run by a user (real uid the user's, effective and saved the program
// owner's) is judged by both of its uids, as kill(2) judges: it may steer the user's processes
// and the owner's, and no third user's.
TEST_F(AccessPolicy, SetuidClientIsJudgedByItsRealAndEffectiveUids) {
    constexpr uid_t PROGRAM_OWNER = NOBODY - 1;
    start_daemon({"--policy=owner"});
    const process_identity user = nobody;
    const process_identity owner{PROGRAM_OWNER, NOGROUP, {}};
    const process_identity setuid_program{NOBODY, NOGROUP, {}, PROGRAM_OWNER};
    child_process users = own_process(user);
    child_process owners = own_process(owner);
    child_process roots;
    ASSERT_EQ(roots.start(sleeping_child()), 0);
    const std::string request = "TAG " + std::to_string(users.pid()) + " mira\nTAG " +
                                std::to_string(owners.pid()) + " mira\nTAG " +
                                std::to_string(roots.pid()) + " mira\n";
    EXPECT_EQ(send_as(setuid_program, request).out, "OK\nOK\nERR permission denied\n");
    EXPECT_EQ(refusals(), (std::vector<std::string>{refusal(
                              "TAG " + std::to_string(roots.pid()) + " mira", PROGRAM_OWNER)}));
}

// Under the open policy, the default, the same user may do everything, as before there was a
// policy: no line about the policy, no refusal.
TEST_F(AccessPolicy, OpenPolicyAllowsEveryoneEverything) {
    start_daemon();
    ctl_output user = send_as(nobody, "TAG 1 brood-00\nMODE gaming\nUNTAG 1\n");
    EXPECT_EQ(user.out, "OK\nOK\nOK\n");
    EXPECT_EQ(kernel->get(TAG_FILE), "1 1");
    EXPECT_EQ(kernel->get(MODE_FILE), "gaming");
    for (const std::string& message : messages())
        EXPECT_FALSE(is_event(message, log_event::POLICY_OWNER) ||
                     is_event(message, log_event::REFUSED))
            << message;
    // Each action done is followed by who asked for it: the user's uid, and the pid of the
    // one client process (read once for its connection, MODE's and UNTAG's lines included).
    const std::vector<std::string> said = messages();
    std::vector<std::string> askers;
    for (size_t i = 0; i < said.size(); ++i) {
        if (!is_event(said[i], log_event::TAGGED) && !is_event(said[i], log_event::UNTAGGED) &&
            !is_event(said[i], log_event::MODE_SET))
            continue;
        ASSERT_LT(i + 1, said.size());
        std::optional<std::vector<std::string>> asked =
            event_fields(said[i + 1], log_event::ASKED_BY);
        ASSERT_TRUE(asked.has_value()) << said[i + 1];
        EXPECT_EQ((*asked)[0], std::to_string(NOBODY));
        askers.push_back((*asked)[1]);
    }
    ASSERT_EQ(askers.size(), 3u) << log();
    EXPECT_GT(std::stol(askers[0]), 0);
    EXPECT_NE(std::stol(askers[0]), getpid());
    EXPECT_EQ(askers, std::vector<std::string>(3, askers[0]));
}
// A hostile user under the owner policy: requests that carry terminal escapes and a forged
// log line reach the log only escaped, and a flood of refusals adds ten lines and one count per
// connection, while every request is still answered.
TEST_F(AccessPolicy, RefusalsCannotForgeOrFloodTheLog) {
    start_daemon({"--policy=owner"});
    const std::string forged = "MODE gaming \x1b]0;owned\x07\x1b[1A\x1b[2K[05:00:00] quelvarkd: "
                               "mode -> gaming\x08\x0b\x0c\xff";
    constexpr int REQUESTS = 200;
    std::string input;
    for (int i = 0; i < REQUESTS; ++i)
        input += forged + "\n";
    const size_t lines_before = log_messages(daemon.log()).size();
    ctl_output user = send_as(nobody, input);
    std::string denied;
    for (int i = 0; i < REQUESTS; ++i)
        denied += "ERR permission denied\n";
    EXPECT_EQ(user.out, denied);
    ASSERT_TRUE(daemon.wait_for_event(log_event::REFUSALS_NOT_LOGGED));

    const std::string log = daemon.log();
    EXPECT_EQ(log_messages(log).size() - lines_before, REFUSALS_LOGGED_MAX + 1);
    EXPECT_EQ(count_messages(log, refusal(escape_for_log(forged).text, NOBODY)),
              int{REFUSALS_LOGGED_MAX});
    EXPECT_EQ(count_messages(log, event_text(log_event::REFUSALS_NOT_LOGGED,
                                             REQUESTS - int{REFUSALS_LOGGED_MAX}, NOBODY)),
              1);
    EXPECT_NE(log.find("\\x1b]0;owned\\x07"), std::string::npos);
    for (char c : log) {
        auto byte = static_cast<unsigned char>(c);
        // Our own lines hold "—" (U+2014, three bytes from 0x80 up); a client's bytes never do.
        if (byte >= 0x80) continue;
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7f)) << "raw byte " << int{byte};
    }
    EXPECT_EQ(log.find("\xff"), std::string::npos);
}

// A connection's count of refusals past the ten it logs: none for exactly ten (not a count of
// zero), one of one for eleven.
TEST_F(AccessPolicy, ConnectionOfExactlyTenRefusalsLogsNoCount) {
    start_daemon({"--policy=owner"});
    const process_identity other{NOBODY - 1, NOGROUP, {}};
    for (const auto& [who, refusals] :
         {std::pair{nobody, REFUSALS_LOGGED_MAX}, std::pair{other, REFUSALS_LOGGED_MAX + 1}}) {
        std::string input;
        for (unsigned i = 0; i < refusals; ++i)
            input += "MODE gaming\n";
        EXPECT_EQ(send_as(who, input).status, 1);
    }
    // Served once the clients' connections have ended and their counts are logged.
    EXPECT_EQ(send_as(std::nullopt, "PING\n").out, "PONG\n");
    const std::string log = daemon.log();
    EXPECT_EQ(count_messages(log, refusal("MODE gaming", NOBODY)), int{REFUSALS_LOGGED_MAX});
    EXPECT_EQ(count_messages(log, refusal("MODE gaming", NOBODY - 1)), int{REFUSALS_LOGGED_MAX});
    EXPECT_EQ(events_in(log, log_event::REFUSALS_NOT_LOGGED),
              (std::vector<std::vector<std::string>>{{"1", std::to_string(NOBODY - 1)}}))
        << log;
}

// A user who reconnects again and again to be refused: its refusal lines stop at its share of
// the log (a burst, then one line per refill), however many connections it makes, and each
// keeps the uid whole though the request is the longest a line can be; what was not logged is
// counted, and every refusal is in a line or in a count once the daemon has stopped.
TEST_F(AccessPolicy, ReconnectingUserCannotFloodTheLog) {
    start_daemon({"--policy=owner"});
    constexpr int CONNECTIONS = 200, REFUSALS = 20;
    const std::string request =
        "MODE gaming " + std::string(REQUEST_LINE_MAX - sizeof "MODE gaming", '\x1b');
    std::string lines;
    for (int i = 0; i < REFUSALS; ++i)
        lines += request + "\n";
    const auto started = std::chrono::steady_clock::now();
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t flooder = fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) {
        // The child connects as nobody, each connection refused REFUSALS times, and reports how
        // many refusals it read.
        close(report[0]);
        if (setgroups(0, nullptr) != 0 || setgid(NOGROUP) != 0 || setuid(NOBODY) != 0) _exit(1);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        sock_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        int denied = 0;
        for (int connection = 0; connection < CONNECTIONS; ++connection) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                _exit(2);
            if (write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
                _exit(3);
            shutdown(fd, SHUT_WR);
            char buf[4096];
            std::string replies;
            for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
                replies.append(buf, static_cast<size_t>(got));
            close(fd);
            for (size_t at = 0;
                 (at = replies.find("ERR permission denied\n", at)) != std::string::npos; ++at)
                ++denied;
        }
        _exit(write(report[1], &denied, sizeof denied) == sizeof denied ? 0 : 4);
    }
    close(report[1]);
    EXPECT_EQ(wait_exit(flooder, 60s), 0);
    int denied = 0;
    EXPECT_EQ(read(report[0], &denied, sizeof denied), static_cast<ssize_t>(sizeof denied));
    close(report[0]);
    EXPECT_EQ(denied, CONNECTIONS * REFUSALS);
    EXPECT_EQ(daemon.stop(), 0);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // The lines that name the user: its refusals, and the counts of what was not logged (a
    // count's line is tried first, as it reads as a refusal's too).
    long refusal_lines = 0, count_lines = 0, accounted = 0;
    for (const std::string& message : messages()) {
        if (std::optional<std::vector<std::string>> count =
                event_fields(message, log_event::REFUSALS_NOT_LOGGED)) {
            EXPECT_EQ((*count)[1], std::to_string(NOBODY));
            ++count_lines;
            accounted += std::stol((*count)[0]);
        } else if (std::optional<std::vector<std::string>> refused =
                       event_fields(message, log_event::REFUSED)) {
            EXPECT_EQ((*refused)[1], std::to_string(NOBODY)) << message;
            EXPECT_TRUE(std::string(escape_for_log(request).text).starts_with((*refused)[0]));
            ++refusal_lines;
            ++accounted;
        }
    }
    const long refills = elapsed / std::chrono::milliseconds(REFUSAL_LINE_REFILL_MS);
    const long intervals = elapsed / std::chrono::milliseconds(REFUSAL_SUMMARY_INTERVAL_MS);
    // Lines and the connections' counts share the bucket; the uid's own counts come once per
    // interval, and once more at shutdown.
    EXPECT_GE(refusal_lines, long{REFUSALS_LOGGED_MAX});
    EXPECT_LE(refusal_lines + count_lines, long{REFUSAL_LINES_BURST} + refills + intervals + 1)
        << log();
    EXPECT_EQ(accounted, long{CONNECTIONS} * REFUSALS);
}

// Under the owner policy, 64 queued UNTAGs of another user's own processes do not push an
// administrator's queued MODE out: it is replayed once the kernel is back.
TEST_F(AccessPolicy, AdministratorsQueuedModeOutlivesAUsersFlood) {
    kernel->remove_control_files();
    start_daemon({"--policy=owner"});
    EXPECT_EQ(send_as(std::nullopt, "MODE gaming\n").out, "OK queued (split-brain)\n");
    child_process mine = own_process(nobody);
    const std::string untag = "UNTAG " + std::to_string(mine.pid()) + "\n";
    std::string input, replies;
    for (size_t i = 0; i < QUEUE_LEN; ++i) {
        input += untag;
        replies += "OK queued (split-brain)\n";
    }
    EXPECT_EQ(send_as(nobody, input).out, replies);
    kernel->empty_control_files();
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::REPLAYED, "MODE gaming"), 15s))
        << daemon.log();
    EXPECT_EQ(kernel->get(MODE_FILE), "gaming");
}

} // namespace
