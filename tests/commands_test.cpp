// Requests executed as a step over a fresh daemon state, with no socket: the reply, the log
// lines and the control-file writes of each.

#include "commands.h"

#include "access_policy.h"
#include "actions.h"
#include "agent_fixtures.h"
#include "agent_table.h"
#include "daemon_state.h"
#include "file_text.h"
#include "log_lines_gtest.h"
#include "pending_queue.h"
#include "stderr_capture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
using lines = std::vector<std::string>;

struct outcome {
    after_request after;
    std::string reply;
    lines log;
};

class Step : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quelvark-step.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        state.config.proc_base = dir.c_str();
        put("status", THREE_AGENTS);
        empty_control_files();
        StderrCapture quiet;
        refresh_agents(state);
    }
    void TearDown() override { fs::remove_all(dir); }

    void put(const std::string& name, std::string_view content) const {
        fs::remove(dir + "/" + name);
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    }
    std::string get(const std::string& name) const { return read_file(dir + "/" + name); }
    void empty_control_files() const {
        for (const char* name : {"tag", "untag", "mode"})
            put(name, "");
    }
    void remove_control_files() const {
        for (const char* name : {"tag", "untag", "mode"})
            fs::remove(dir + "/" + name);
    }

    outcome execute(std::string_view request) {
        reply_text reply;
        StderrCapture err;
        after_request after = execute_request(state, peer, request, reply);
        return {after, std::string(reply.view()), checked_log_messages(err.finish())};
    }

    daemon_state state;
    peer_identity peer; // unchecked: the open policy
    std::string dir;
};

TEST_F(Step, RequestsWithTheKernelReachable) {
    struct Case {
        std::string request;
        std::string reply;
        lines log;
        std::string file, written; // the control file and what it holds afterwards
    };
    const std::vector<Case> cases = {
        {"PING", "PONG\n", {}, "", ""},
        {"TAG 812 mira", "OK\n", {"tagged pid 812 -> agent 2 (mira)"}, "tag", "812 2"},
        {"TAG 812 3", "OK\n", {"tagged pid 812 -> agent 3 (3)"}, "tag", "812 3"},
        {"TAG \t+812 BROOD-00 extra",
         "OK\n",
         {"tagged pid 812 -> agent 1 (BROOD-00)"},
         "tag",
         "812 1"},
        {"TAG 812 nobody", "ERR unknown agent 'nobody'\n", {}, "tag", ""},
        {"TAG 0 mira", "ERR bad args (want: TAG <pid> <agent>)\n", {}, "tag", ""},
        {"TAG 2147483648 mira", "ERR bad args (want: TAG <pid> <agent>)\n", {}, "tag", ""},
        {"TAG 812", "ERR bad args (want: TAG <pid> <agent>)\n", {}, "tag", ""},
        {"UNTAG 2147483647", "OK\n", {"untagged pid 2147483647"}, "untag", "2147483647"},
        {"UNTAG -5", "ERR bad args (want: UNTAG <pid>)\n", {}, "untag", ""},
        {"MODE gaming", "OK\n", {"mode -> gaming"}, "mode", "gaming"},
        {"MODE Phone", "ERR unknown mode 'Phone' (want phone|gaming)\n", {}, "mode", ""},
        {"MODE ", "ERR bad args (want: MODE <name>)\n", {}, "mode", ""},
        {"TAG", "ERR unknown command\n", {}, "", ""},
        {"ping", "ERR unknown command\n", {}, "", ""},
        {"STATUS now", "ERR unknown command\n", {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        empty_control_files();
        outcome got = execute(c.request);
        EXPECT_EQ(got.after, after_request::next_line);
        EXPECT_EQ(got.reply, c.reply);
        EXPECT_EQ(got.log, c.log);
        if (!c.file.empty()) {
            EXPECT_EQ(get(c.file), c.written);
        }
        EXPECT_EQ(state.pending.q_count, 0u);
        EXPECT_TRUE(state.kernel_ok);
    }
}

TEST_F(Step, QuitClosesWithoutAReply) {
    outcome got = execute("QUIT");
    EXPECT_EQ(got.after, after_request::close);
    EXPECT_EQ(got.reply, "");
    EXPECT_EQ(got.log, lines{});
}

TEST_F(Step, UnwritableKernelQueuesAndStatusCountsThePending) {
    remove_control_files();
    outcome tag = execute("TAG 812 mira");
    EXPECT_EQ(tag.reply, "OK queued (split-brain)\n");
    EXPECT_EQ(tag.log, (lines{"kernel unreachable writing tag: No such file or directory — "
                              "entering split-brain",
                              "queued (1 pending): TAG 812 mira"}));
    EXPECT_FALSE(state.kernel_ok);

    EXPECT_EQ(execute("MODE phone").log, lines{"queued (2 pending): MODE phone"});
    // Arguments are still checked first: a bad request is answered, never queued.
    EXPECT_EQ(execute("UNTAG x").reply, "ERR bad args (want: UNTAG <pid>)\n");
    EXPECT_EQ(state.pending.q_count, 2u);

    fs::remove(dir + "/status");
    outcome status = execute("STATUS");
    EXPECT_EQ(status.reply, "ERR kernel unreachable (split-brain, 2 queued)\n");
    EXPECT_EQ(status.log, lines{});
}

// A kernel that refuses the payload is answered at once: nothing is queued, and no pending
// action is dropped as superseded, since nothing was written.
TEST_F(Step, RefusedWriteIsAnsweredAndNothingQueuedOrDropped) {
    remove_control_files();
    execute("MODE gaming");
    execute("UNTAG 812");
    ASSERT_EQ(state.pending.q_count, 2u);
    for (const char* name : {"tag", "mode"})
        fs::create_symlink("/proc/self/clear_refs", dir + "/" + name);
    state.kernel_ok = true;
    for (const char* request : {"TAG 812 mira", "MODE phone"}) {
        SCOPED_TRACE(request);
        outcome got = execute(request);
        EXPECT_EQ(got.reply, "ERR kernel refused\n");
        EXPECT_EQ(got.log.size(), 1u);
        EXPECT_TRUE(got.log.at(0).starts_with("kernel refused "));
        EXPECT_EQ(state.pending.q_count, 2u);
        EXPECT_TRUE(state.kernel_ok);
    }
}

TEST_F(Step, StatusCarriesTheTextOfOneReadUpToItsFirstNul) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string text, carried;
    };
    const std::vector<Case> cases = {
        {"agents", THREE_AGENTS, THREE_AGENTS},
        {"empty", "", ""},
        {"NUL inside", "mode: phone\0hidden\n"s, "mode: phone"},
        {"longer than one read", std::string(5000, 's'), std::string(STATUS_TEXT_MAX, 's')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("status", c.text);
        outcome got = execute("STATUS");
        EXPECT_EQ(got.reply, "OK\n" + c.carried + "\nEND\n");
        EXPECT_EQ(got.log, lines{});
    }
    EXPECT_EQ(REPLY_MAX, 3 + STATUS_TEXT_MAX + 5);
}

TEST_F(Step, WrittenCommandsDropThePendingActionsTheySupersede) {
    remove_control_files();
    for (const char* request : {"TAG 5 mira", "MODE gaming", "UNTAG 6", "UNTAG 5", "MODE phone"})
        execute(request);
    ASSERT_EQ(state.pending.q_count, 5u);

    empty_control_files();
    EXPECT_EQ(
        execute("TAG 5 paintr").log,
        (lines{"kernel reachable again — exiting split-brain", "tagged pid 5 -> agent 3 (paintr)",
               "dropped superseded: TAG 5 mira", "dropped superseded: UNTAG 5"}));
    EXPECT_EQ(execute("MODE gaming").log,
              (lines{"mode -> gaming", "dropped superseded: MODE gaming",
                     "dropped superseded: MODE phone"}));
    ASSERT_EQ(state.pending.q_count, 1u);
    EXPECT_STREQ(describe_action(pending_at(state.pending, 0)).text, "UNTAG 6");
}

// Under the owner policy: a peer that is no administrator may TAG and UNTAG only its own
// processes and may not change the mode; a refusal is logged with the request's text and
// neither written nor queued, whether the kernel is reachable or not. Malformed requests get
// their usage reply first, and PING and STATUS are open to all.
TEST_F(Step, OwnerPolicyRefusesOthersProcessesAndTheMode) {
    const uid_t stranger = geteuid() + 4242; // owns no process here
    const std::string own = std::to_string(getpid());
    const std::string gone = "2147480812"; // beyond pid_max: no such process
    struct Case {
        peer_identity peer;
        std::string request;
        std::string reply;
        bool refused;
    };
    const peer_identity user{.checked = true, .uid = stranger, .admin = false};
    const peer_identity owner{.checked = true, .uid = geteuid(), .admin = false};
    const peer_identity admin{.checked = true, .uid = stranger, .admin = true};
    const std::vector<Case> cases = {
        {user, "TAG " + own + " mira", "ERR permission denied\n", true},
        {user, "TAG 1 mira", "ERR permission denied\n", true},
        {user, "UNTAG " + own, "ERR permission denied\n", true},
        {user, "TAG " + gone + " mira", "ERR permission denied\n", true},
        {user, "MODE gaming", "ERR permission denied\n", true},
        {owner, "MODE phone", "ERR permission denied\n", true},
        {owner, "UNTAG " + gone, "ERR permission denied\n", true},
        {user, "TAG 0 mira", "ERR bad args (want: TAG <pid> <agent>)\n", false},
        {user, "MODE turbo", "ERR unknown mode 'turbo' (want phone|gaming)\n", false},
        {user, "PING", "PONG\n", false},
        {owner, "TAG " + own + " mira", "OK\n", false},
        {owner, "UNTAG " + own, "OK\n", false},
        {admin, "TAG 1 mira", "OK\n", false},
        {admin, "UNTAG " + gone, "OK\n", false},
        {admin, "MODE gaming", "OK\n", false},
    };
    for (bool reachable : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.request + (reachable ? " (kernel reachable)" : " (kernel unreachable)"));
            state = daemon_state{};
            state.config.proc_base = dir.c_str();
            state.config.policy = access_policy::owner;
            {
                StderrCapture quiet;
                refresh_agents(state);
            }
            peer = c.peer;
            if (reachable)
                empty_control_files();
            else
                remove_control_files();
            outcome got = execute(c.request);
            if (c.refused) {
                EXPECT_EQ(got.reply, c.reply);
                EXPECT_EQ(got.log, lines{"refused " + c.request + " from uid " +
                                         std::to_string(c.peer.uid)});
                EXPECT_EQ(state.pending.q_count, 0u);
                if (reachable) {
                    for (const char* file : {"tag", "untag", "mode"})
                        EXPECT_EQ(get(file), "") << file;
                }
            } else if (reachable || c.reply != "OK\n") {
                EXPECT_EQ(got.reply, c.reply);
            } else {
                EXPECT_EQ(got.reply, "OK queued (split-brain)\n");
                EXPECT_EQ(state.pending.q_count, 1u);
            }
        }
    }
}

} // namespace
