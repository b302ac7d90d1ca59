// The access policy of the real daemon, with the real quelvarkctl as the client, run as users
// other than the test's: root may do anything; under --policy=owner another user may TAG and
// UNTAG only its own processes and may not change the mode, unless it is in the admin group.

#include "commands.h"
#include "daemon_harness.h"
#include "log.h"
#include "pending.h"
#include "process.h"

#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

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
    // Only the allowed requests reached the kernel's files.
    EXPECT_EQ(read_kernel_file("tag"), pid + " 2");
    EXPECT_EQ(read_kernel_file("untag"), pid);
    EXPECT_EQ(read_kernel_file("mode"), "");
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::POLICY_OWNER, "(none)")));

    for (const char* file : {"tag", "untag", "mode"})
        write_kernel_file(file, "");
    ctl_output root = send_as(std::nullopt, "TAG 1 brood-00\nMODE gaming\nUNTAG 1\n");
    EXPECT_EQ(root.out, "OK\nOK\nOK\n");
    EXPECT_EQ(read_kernel_file("mode"), "gaming");
    EXPECT_EQ(read_kernel_file("untag"), "1");
    EXPECT_EQ(refusals().size(), 3u);
}

// quelvarkctl run tags the program it starts, which is the user's own: it works under the
// owner policy as under the open one.
TEST_F(AccessPolicy, RunTagsTheUsersOwnProgramUnderOwner) {
    start_daemon({"--policy=owner"});
    ctl_output run = ctl_as(nobody, {"run", "mira", "--strict", "--", "/bin/sh", "-c", "echo $$"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_kernel_file("tag"), run.out.substr(0, run.out.find('\n')) + " 2");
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
    EXPECT_EQ(read_kernel_file("tag"), "1 1");
    EXPECT_EQ(read_kernel_file("mode"), "gaming");
    for (const std::string& message : messages())
        EXPECT_FALSE(is_event(message, log_event::POLICY_OWNER) ||
                     is_event(message, log_event::REFUSED))
            << message;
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

// Under the owner policy, 64 queued UNTAGs of another user's own processes do not push an
// administrator's queued MODE out: it is replayed once the kernel is back.
TEST_F(AccessPolicy, AdministratorsQueuedModeOutlivesAUsersFlood) {
    for (const char* name : {"tag", "untag", "mode"})
        remove_kernel_file(name);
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
    for (const char* name : {"tag", "untag", "mode"})
        write_kernel_file(name, "");
    EXPECT_TRUE(daemon.wait_for_message(event_text(log_event::REPLAYED, "MODE gaming"), 15s))
        << daemon.log();
    EXPECT_EQ(read_kernel_file("mode"), "gaming");
}

} // namespace
