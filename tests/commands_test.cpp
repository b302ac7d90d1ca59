// The commands module: the request arguments' readers, the access decision, and requests
// executed as a step over a fresh daemon state, with no socket: the reply, the log lines and
// the control-file writes of each.

#include "commands.h"

#include "agent_fixtures.h"
#include "child_process.h"
#include "daemon_state.h"
#include "kernel_dir.h"
#include "log_capture.h"
#include "log_lines_gtest.h"
#include "process.h"
#include "wait_until.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
// The text an argument word holds, checked to be NUL-terminated within its buffer.
std::string word_text(const arg_word& word) {
    const void* nul = memchr(word.text, '\0', sizeof word.text);
    EXPECT_NE(nul, nullptr) << "argument word not terminated";
    return nul ? std::string(word.text) : std::string();
}

const std::string forty(40, 'a');
const std::string longest_word(WORD_MAX, 'a');

struct tag_case {
    std::string args;
    std::optional<int32_t> pid; // nullopt: the text is refused
    std::string agent;
};

TEST(TagArgs, ReadsPidAndAgentFieldByField) {
    const std::vector<tag_case> cases = {
        {"812 mira", 812, "mira"},
        {"812mira", 812, "mira"},
        {"+0812 mira", 812, "mira"},
        {"  812\tmira extra words", 812, "mira"},
        {"\v812\f\t\vmira\fmore", 812, "mira"},
        {"812 3", 812, "3"},
        {"812 " + forty, 812, longest_word},
        {"812 " + longest_word, 812, longest_word},
        {"00000000000000000000812 mira", 812, "mira"},
        // Parsed; the handler is the one that refuses a pid of 0 or below.
        {"-5 mira", -5, "mira"},
        {"-0 mira", 0, "mira"},
        {"2147483647 mira", 2147483647, "mira"},
        {"-2147483648 mira", INT32_MIN, "mira"},
        // Values beyond 32 bits fail the field rather than wrap.
        {"2147483648 mira", std::nullopt, ""},
        {"-2147483649 mira", std::nullopt, ""},
        {"4294967308 mira", std::nullopt, ""},
        {"99999999999 mira", std::nullopt, ""},
        {"99999999999999999999999999 mira", std::nullopt, ""},
        // Missing or misplaced fields.
        {"812", std::nullopt, ""},
        {"812 \t\v\f", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"   ", std::nullopt, ""},
        {"mira 812", std::nullopt, ""},
        {"+ 812 mira", std::nullopt, ""},
        {"- mira", std::nullopt, ""},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE("TAG args \"" + c.args + "\"");
        std::optional<tag_args> got = parse_tag_args(c.args);
        ASSERT_EQ(got.has_value(), c.pid.has_value());
        if (!got) continue;
        EXPECT_EQ(got->pid, *c.pid);
        EXPECT_EQ(word_text(got->agent), c.agent);
    }
}

TEST(UntagArgs, ReadsOnePidAndIgnoresTheRest) {
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
        {"812", 812},
        {"12abc", 12},
        {"  812 extra", 812},
        {"\t\v\f7", 7},
        {"+0812", 812},
        {"0", 0},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"x12", std::nullopt},
    };
    for (const auto& [args, pid] : cases) {
        SCOPED_TRACE("UNTAG args \"" + args + "\"");
        EXPECT_EQ(parse_untag_args(args), pid);
    }
}

TEST(ModeArgs, ReadsOneWordOfAtMostWordMaxBytes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"gaming", "gaming"},         {"  gaming more", "gaming"},
        {"\t\v\fphone\tx", "phone"},  {"GAMING", "GAMING"},
        {"phonex", "phonex"},         {std::string(32, 'g'), std::string(31, 'g')},
        {longest_word, longest_word}, {"", std::nullopt},
        {"   ", std::nullopt},        {"\t\v\f", std::nullopt},
    };
    for (const auto& [args, mode] : cases) {
        SCOPED_TRACE("MODE args \"" + args + "\"");
        std::optional<arg_word> got = parse_mode_args(args);
        ASSERT_EQ(got.has_value(), mode.has_value());
        if (got) {
            EXPECT_EQ(word_text(*got), *mode);
        }
    }
}

// The access decision for every kind of peer, action and target process: kill(2)'s rule, the
// peer's real or effective uid against the process's real or saved uid.
TEST(Permitted, AdministratorsAnythingOthersTheirOwnProcessesAndNoMode) {
    constexpr uid_t USER = 1000, OTHER = 1001, THIRD = 1002;
    const peer_identity open_policy{};
    const peer_identity admin{.judged_by_owner_policy = true, .uid = OTHER, .admin = true};
    const peer_identity user{.judged_by_owner_policy = true, .uid = USER, .admin = false};
    // A setuid program run by USER: effective OTHER, real USER.
    const peer_identity setuid_user{.judged_by_owner_policy = true, .uid = OTHER, .real_uid = USER};
    // uid 0 without the admin flag is judged as anyone: being root is decided when the peer
    // is read, not here.
    const peer_identity root_unflagged{.judged_by_owner_policy = true, .uid = 0, .admin = false};
    // `zombie`: its main thread has exited, with `threads` left in its thread group (the
    // exited main thread among them).
    auto process = [](uid_t real, uid_t effective, uid_t saved, bool zombie = false,
                      int threads = 1) {
        return std::optional<status_fields>{status_fields{.zombie = zombie,
                                                          .real_uid = real,
                                                          .effective_uid = effective,
                                                          .saved_uid = saved,
                                                          .threads = threads,
                                                          .namespace_levels = 1}};
    };
    const std::optional<status_fields> gone;
    struct Case {
        const char* what;
        peer_identity peer;
        action_kind kind;
        std::optional<status_fields> target;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"open policy, MODE", open_policy, action_kind::mode, gone, true},
        {"open policy, another's TAG", open_policy, action_kind::tag, process(OTHER, OTHER, OTHER),
         true},
        {"admin, MODE", admin, action_kind::mode, gone, true},
        {"admin, no such process", admin, action_kind::untag, gone, true},
        {"user, own TAG", user, action_kind::tag, process(USER, USER, USER), true},
        {"user, own UNTAG", user, action_kind::untag, process(USER, USER, USER), true},
        {"user, own process turned setuid", user, action_kind::untag, process(USER, OTHER, OTHER),
         true},
        {"user, another's process that saved the user's uid", user, action_kind::tag,
         process(OTHER, OTHER, USER), true},
        {"user, another's process running with the user's effective uid only", user,
         action_kind::tag, process(OTHER, USER, OTHER), false},
        {"user, another's TAG", user, action_kind::tag, process(OTHER, OTHER, OTHER), false},
        {"user, root's UNTAG", user, action_kind::untag, process(0, 0, 0), false},
        {"user, another's ended process, UNTAG", user, action_kind::untag,
         process(OTHER, OTHER, OTHER, true), true},
        {"user, another's ended process, TAG", user, action_kind::tag,
         process(OTHER, OTHER, OTHER, true), false},
        {"user, another's running process whose main thread has exited, UNTAG", user,
         action_kind::untag, process(OTHER, OTHER, OTHER, true, 2), false},
        {"user, another's zombie of unknown thread count, UNTAG", user, action_kind::untag,
         process(OTHER, OTHER, OTHER, true, 0), false},
        {"user, no such process", user, action_kind::tag, gone, false},
        {"user, MODE", user, action_kind::mode, gone, false},
        {"user, MODE with a process given", user, action_kind::mode, process(USER, USER, USER),
         false},
        {"setuid peer, its real uid's process", setuid_user, action_kind::tag,
         process(USER, USER, USER), true},
        {"setuid peer, its effective uid's process", setuid_user, action_kind::tag,
         process(OTHER, OTHER, OTHER), true},
        {"setuid peer, a third user's process", setuid_user, action_kind::tag,
         process(THIRD, THIRD, THIRD), false},
        {"root unflagged, root's TAG", root_unflagged, action_kind::tag, process(0, 0, 0), true},
        {"root unflagged, MODE", root_unflagged, action_kind::mode, gone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(permitted(c.peer, c.kind, c.target), c.allowed);
    }
}

using lines = std::vector<std::string>;

struct outcome {
    after_request after;
    std::string reply;
    lines log;
};

constexpr uid_t STEP_UID = 4242;
constexpr pid_t STEP_PID = 31337;

class Step : public testing::Test {
  protected:
    void SetUp() override { fresh_state(access_policy::open); }

    // A fresh daemon under `policy` that has read this test's kernel directory once.
    void fresh_state(access_policy policy) {
        daemon_config config;
        config.proc_base = dir.path().c_str();
        config.policy = policy;
        start_state(state, config);
        log_capture quiet(state.log);
        refresh_agents(state.kernel, state.log);
    }

    void put(const std::string& name, std::string_view content) const { dir.put(name, content); }
    std::string get(const std::string& name) const { return dir.get(name); }
    void empty_control_files() const { dir.empty_control_files(); }
    void remove_control_files() const { dir.remove_control_files(); }

    outcome execute(std::string_view request) {
        line_descriptors none;
        return execute(request, none);
    }

    // The request with the descriptors that came with its line; the step sets `sent.fd` to -1
    // when it keeps the descriptor.
    outcome execute(std::string_view request, line_descriptors& sent) {
        reply_text reply;
        log_capture err(state.log);
        after_request after = execute_request(state, peer, request, sent, reply);
        return {after, std::string(reply.view()), checked_log_messages(err.finish())};
    }

    KernelDir dir{THREE_AGENTS};
    daemon_state state;
    // Unchecked (the open policy), in the daemon's pid namespace; its uid and pid, as the
    // connection read them, differ from each other and from every pid the requests name.
    peer_identity peer{.uid = STEP_UID, .pid = STEP_PID, .in_daemon_namespace = true};
};

std::string tagged(int pid, int agent, const char* as_typed) {
    return event_text(log_event::TAGGED, pid, agent, as_typed);
}

// The line after every action done: the step's peer asked for it.
std::string asked() {
    return asked_by_event(STEP_UID, STEP_PID);
}

TEST_F(Step, RequestsWithTheKernelReachable) {
    struct Case {
        std::string request;
        std::string reply;
        lines log;
        std::string file, written; // the control file and what it holds afterwards
    };
    const std::vector<Case> cases = {
        {"PING", "PONG\n", {}, "", ""},
        {"TAG 812 mira", "OK\n", {tagged(812, 2, "mira"), asked()}, "tag", "812 2"},
        {"TAG 812 3", "OK\n", {tagged(812, 3, "3"), asked()}, "tag", "812 3"},
        {"TAG \t+812 BROOD-00 extra",
         "OK\n",
         {tagged(812, 1, "BROOD-00"), asked()},
         "tag",
         "812 1"},
        {"TAG 812 nobody", "ERR unknown agent 'nobody'\n", {}, "tag", ""},
        {"TAG 0 mira", "ERR bad args (want: TAG <pid> <agent>)\n", {}, "tag", ""},
        {"TAG 2147483648 mira", "ERR bad args (want: TAG <pid> <agent>)\n", {}, "tag", ""},
        {"TAG 812", "ERR bad args (want: TAG <pid> <agent>)\n", {}, "tag", ""},
        {"UNTAG 2147483647",
         "OK\n",
         {event_text(log_event::UNTAGGED, 2147483647), asked()},
         "untag",
         "2147483647"},
        {"UNTAG -5", "ERR bad args (want: UNTAG <pid>)\n", {}, "untag", ""},
        {"MODE gaming",
         "OK\n",
         {event_text(log_event::MODE_SET, "gaming"), asked()},
         "mode",
         "gaming"},
        {"MODE Phone", "ERR unknown mode 'Phone' (want phone|gaming)\n", {}, "mode", ""},
        {"MODE ", "ERR bad args (want: MODE <name>)\n", {}, "mode", ""},
        {"TAG", "ERR unknown command\n", {}, "", ""},
        {"ping", "ERR unknown command\n", {}, "", ""},
        {"STATUS now", "ERR unknown command\n", {}, "", ""},
        {"PENDING", "OK\nEND\n", {}, "", ""},
        {"PENDING now", "ERR unknown command\n", {}, "", ""},
        {"pending", "ERR unknown command\n", {}, "", ""},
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
        EXPECT_TRUE(state.kernel.kernel_ok);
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
    EXPECT_EQ(tag.log,
              (lines{event_text(log_event::UNREACHABLE_WRITING, "tag", "No such file or directory"),
                     event_text(log_event::QUEUED, size_t{1}, "TAG 812 mira")}));
    EXPECT_FALSE(state.kernel.kernel_ok);

    EXPECT_EQ(execute("MODE phone").log,
              lines{event_text(log_event::QUEUED, size_t{2}, "MODE phone")});
    // Arguments are still checked first: a bad request is answered, never queued.
    EXPECT_EQ(execute("UNTAG x").reply, "ERR bad args (want: UNTAG <pid>)\n");
    EXPECT_EQ(state.pending.q_count, 2u);

    dir.remove(STATUS_FILE);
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
        fs::create_symlink("/proc/self/clear_refs", dir.file(name));
    state.kernel.kernel_ok = true;
    for (const char* request : {"TAG 812 mira", "MODE phone"}) {
        SCOPED_TRACE(request);
        outcome got = execute(request);
        EXPECT_EQ(got.reply, "ERR kernel refused\n");
        EXPECT_EQ(got.log.size(), 1u);
        EXPECT_TRUE(is_event(got.log.at(0), log_event::KERNEL_REFUSED)) << got.log.at(0);
        EXPECT_EQ(state.pending.q_count, 2u);
        EXPECT_TRUE(state.kernel.kernel_ok);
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
        put(STATUS_FILE, c.text);
        outcome got = execute("STATUS");
        EXPECT_EQ(got.reply, "OK\n" + c.carried + "\nEND\n");
        EXPECT_EQ(got.log, lines{});
    }
}

// The action texts of a PENDING reply, in its order, each line checked to begin with its age
// in decimal digits and a blank.
lines listed_actions(std::string_view reply) {
    lines actions;
    const size_t framing = sizeof "OK\nEND\n" - 1;
    EXPECT_TRUE(reply.size() >= framing && reply.starts_with("OK\n") && reply.ends_with("END\n"))
        << reply;
    if (reply.size() < framing) return actions;
    std::string_view body = reply.substr(3, reply.size() - framing);
    while (!body.empty()) {
        std::string_view line = body.substr(0, body.find('\n'));
        body.remove_prefix(std::min(body.size(), line.size() + 1));
        size_t digits = line.find_first_not_of("0123456789");
        EXPECT_TRUE(digits > 0 && digits != line.npos && line[digits] == ' ') << line;
        actions.emplace_back(line.substr(std::min(line.size(), digits + 1)));
    }
    return actions;
}

// PENDING reads the queue and nothing else: it lists the same actions whether the kernel can be
// reached or not, to any client, and neither writes, logs, refuses nor changes the queue.
TEST_F(Step, PendingListsTheQueueToEveryClientInEveryKernelState) {
    fresh_state(access_policy::owner);
    const uid_t stranger = geteuid() + 4242;
    peer = {.judged_by_owner_policy = true,
            .uid = stranger,
            .admin = true,
            .in_daemon_namespace = true};
    remove_control_files();
    for (const char* request : {"UNTAG 5", "MODE gaming", "TAG 7 PAINTR"})
        ASSERT_EQ(execute(request).reply, "OK queued (split-brain)\n") << request;
    const lines queued = {"UNTAG 5", "MODE gaming", "TAG 7 PAINTR"};

    for (std::string_view kernel : {"split-brain", "reachable", "directory gone"}) {
        if (kernel == "reachable") empty_control_files();
        if (kernel == "directory gone") use_proc_base(state.kernel, "/nonexistent/quelvark");
        for (bool admin : {true, false}) {
            SCOPED_TRACE(std::string(kernel) + (admin ? ", administrator" : ", user"));
            peer = {.judged_by_owner_policy = true,
                    .uid = stranger,
                    .admin = admin,
                    .in_daemon_namespace = true};
            outcome got = execute("PENDING");
            EXPECT_EQ(got.after, after_request::next_line);
            EXPECT_EQ(listed_actions(got.reply), queued);
            EXPECT_EQ(got.log, lines{});
            EXPECT_EQ(peer.refusals, 0u);
            EXPECT_EQ(state.pending.q_count, queued.size());
        }
    }
    EXPECT_FALSE(state.kernel.kernel_ok);
    for (const char* file : WRITTEN_FILE_NAMES)
        EXPECT_EQ(get(file), "") << file;
}

TEST_F(Step, WrittenCommandsDropThePendingActionsTheySupersede) {
    remove_control_files();
    for (const char* request : {"TAG 5 mira", "MODE gaming", "UNTAG 6", "UNTAG 5", "MODE phone"})
        execute(request);
    ASSERT_EQ(state.pending.q_count, 5u);

    empty_control_files();
    EXPECT_EQ(execute("TAG 5 paintr").log,
              (lines{log_event::REACHABLE_WRITING, tagged(5, 3, "paintr"), asked(),
                     superseded_event("TAG 5 mira"), superseded_event("UNTAG 5")}));
    EXPECT_EQ(execute("MODE gaming").log,
              (lines{event_text(log_event::MODE_SET, "gaming"), asked(),
                     superseded_event("MODE gaming"), superseded_event("MODE phone")}));
    ASSERT_EQ(state.pending.q_count, 1u);
    EXPECT_STREQ(describe_action(pending_at(state.pending, 0).action).text, "UNTAG 6");
}

// A pidfd sent with TAG or UNTAG names the process, whatever number the line holds: that
// process's pid is what is written, logged and queued, and the number on the line appears
// nowhere. The number is one no process can have, so it cannot be confused with the child's.
TEST_F(Step, PidfdNamesTheProcessWhateverNumberTheLineHolds) {
    // The kernel directory, held open between accesses, is the state's own.
    auto descriptors = [&] {
        return open_descriptors(getpid()) - (state.kernel.directory.valid() ? 1 : 0);
    };
    const size_t descriptors_before = descriptors();
    child_process child;
    ASSERT_EQ(child.start(sleeping_child()), 0);
    const std::string pid = std::to_string(child.pid());
    const std::string line_number = "2147480812";
    auto execute_with_pidfd = [&](const std::string& request) {
        line_descriptors sent{.fd = open_pidfd(child.pid()), .count = 1};
        EXPECT_GE(sent.fd, 0);
        outcome got = execute(request, sent);
        if (sent.fd >= 0) close(sent.fd);
        return got;
    };

    outcome tag = execute_with_pidfd("TAG " + line_number + " mira");
    EXPECT_EQ(tag.reply, "OK\n");
    EXPECT_EQ(tag.log, (lines{tagged(child.pid(), 2, "mira"), asked()}));
    EXPECT_EQ(get(TAG_FILE), pid + " 2");
    outcome untag = execute_with_pidfd("UNTAG " + line_number);
    EXPECT_EQ(untag.reply, "OK\n");
    EXPECT_EQ(untag.log, (lines{event_text(log_event::UNTAGGED, child.pid()), asked()}));
    EXPECT_EQ(get(UNTAG_FILE), pid);

    remove_control_files();
    EXPECT_EQ(execute_with_pidfd("TAG " + line_number + " paintr").reply,
              "OK queued (split-brain)\n");
    ASSERT_EQ(state.pending.q_count, 1u);
    EXPECT_EQ(describe_action(pending_at(state.pending, 0).action).text, "TAG " + pid + " paintr");
    EXPECT_GE(pending_at(state.pending, 0).pidfd, 0) << "the queued TAG keeps its pidfd";
    clear_pending(state.pending);
    EXPECT_EQ(descriptors(), descriptors_before) << "a pidfd was left open";
}

// A full queue that refuses a user's action (every queued action an administrator's) closes the
// pidfd it came with: the step takes it from the caller all the same, so that the connection
// closes nothing twice, and the queue is left as it was. An administrator's action pushes the
// oldest out, and its pidfd is held by the newest action.
TEST_F(Step, PidfdOfAnActionRefusedByAFullQueueIsClosedByTheQueue) {
    fresh_state(access_policy::owner);
    auto descriptors = [&] {
        return open_descriptors(getpid()) - (state.kernel.directory.valid() ? 1 : 0);
    };
    child_process child;
    ASSERT_EQ(child.start(sleeping_child()), 0);
    const size_t with_child = descriptors();
    const std::string untag = "UNTAG " + std::to_string(child.pid());
    remove_control_files();
    peer = {.judged_by_owner_policy = true,
            .uid = geteuid(),
            .admin = true,
            .in_daemon_namespace = true};
    for (size_t i = 0; i < QUEUE_LEN; ++i)
        ASSERT_EQ(execute("MODE phone").reply, "OK queued (split-brain)\n");

    peer.admin = false; // the child's owner, who may UNTAG it
    line_descriptors sent{.fd = open_pidfd(child.pid()), .count = 1};
    ASSERT_GE(sent.fd, 0);
    EXPECT_EQ(execute(untag, sent).reply, "ERR queue full\n");
    EXPECT_EQ(sent.fd, -1) << "the pidfd was left to the caller after the queue had it";
    EXPECT_EQ(descriptors(), with_child) << "the refused action's pidfd was left open";
    ASSERT_EQ(state.pending.q_count, QUEUE_LEN);
    EXPECT_STREQ(describe_action(pending_at(state.pending, QUEUE_LEN - 1).action).text,
                 "MODE phone");

    peer.admin = true;
    sent = {.fd = open_pidfd(child.pid()), .count = 1};
    ASSERT_GE(sent.fd, 0);
    const int administrators_pidfd = sent.fd;
    EXPECT_EQ(execute(untag, sent).reply, "OK queued (split-brain)\n");
    EXPECT_EQ(sent.fd, -1);
    ASSERT_EQ(state.pending.q_count, QUEUE_LEN);
    EXPECT_EQ(describe_action(pending_at(state.pending, QUEUE_LEN - 1).action).text, untag);
    EXPECT_EQ(pending_at(state.pending, QUEUE_LEN - 1).pidfd, administrators_pidfd);
    clear_pending(state.pending);
    EXPECT_EQ(descriptors(), with_child) << "a pidfd was left open";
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
    const peer_identity user{.judged_by_owner_policy = true,
                             .uid = stranger,
                             .admin = false,
                             .in_daemon_namespace = true};
    const peer_identity owner{.judged_by_owner_policy = true,
                              .uid = geteuid(),
                              .admin = false,
                              .in_daemon_namespace = true};
    const peer_identity admin{.judged_by_owner_policy = true,
                              .uid = stranger,
                              .admin = true,
                              .in_daemon_namespace = true};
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
            SCOPED_TRACE(c.request + (reachable ? " (kernel reachable)" : " (split-brain)"));
            fresh_state(access_policy::owner);
            peer = c.peer;
            if (reachable)
                empty_control_files();
            else
                remove_control_files();
            outcome got = execute(c.request);
            if (c.refused) {
                EXPECT_EQ(got.reply, c.reply);
                EXPECT_EQ(got.log, lines{event_text(log_event::REFUSED, c.request.c_str(),
                                                    unsigned(c.peer.uid))});
                EXPECT_EQ(state.pending.q_count, 0u);
                if (reachable) {
                    for (const char* file : WRITTEN_FILE_NAMES)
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

// Refusals cannot flood the log or forge a line in it: the request is logged with its bytes
// outside printable ASCII as \xHH, and only the first REFUSALS_LOGGED_MAX refusals of a
// connection are logged, though every one is answered and counted.
TEST_F(Step, RefusalsAreLoggedEscapedAndAtMostTenPerConnection) {
    fresh_state(access_policy::owner);
    const uid_t stranger = geteuid() + 4242;
    peer = {.judged_by_owner_policy = true, .uid = stranger, .in_daemon_namespace = true};
    const std::string forged = "MODE gaming \x1b]0;owned\x07\x1b[1A\x1b[2K[05:00:00] quelvarkd: "
                               "mode -> gaming\x08\x0b\x0c\xff";
    const std::string shown = escape_for_log(forged).text;
    EXPECT_EQ(shown, "MODE gaming \\x1b]0;owned\\x07\\x1b[1A\\x1b[2K[05:00:00] quelvarkd: "
                     "mode -> gaming\\x08\\x0b\\x0c\\xff");
    const unsigned total = REFUSALS_LOGGED_MAX + 15;
    lines logged;
    for (unsigned i = 0; i < total; ++i) {
        outcome got = execute(forged);
        EXPECT_EQ(got.reply, "ERR permission denied\n");
        logged.insert(logged.end(), got.log.begin(), got.log.end());
    }
    EXPECT_EQ(logged, lines(REFUSALS_LOGGED_MAX,
                            event_text(log_event::REFUSED, shown.c_str(), unsigned(stranger))));
    EXPECT_EQ(peer.refusals, total);

    // A refusal of the pid namespace rule counts against the same budget.
    peer = {.judged_by_owner_policy = true,
            .uid = stranger,
            .admin = true,
            .in_daemon_namespace = false};
    outcome elsewhere = execute("UNTAG 5\x1b");
    EXPECT_EQ(elsewhere.reply, "ERR pid namespace differs\n");
    EXPECT_EQ(elsewhere.log, lines{event_text(log_event::NAMESPACE_REFUSED, "UNTAG 5\\x1b")});
    EXPECT_EQ(peer.refusals, 1u);
}

// The PENDING reply over a queue laid out by hand, read at a chosen second: ages from the
// queue's own stamps, and the oldest first where the storage wraps.
kernel_action pending_tag(int32_t pid, std::string_view agent) {
    kernel_action action{.kind = action_kind::tag, .pid = pid};
    agent.copy(action.word.text, WORD_MAX);
    return action;
}

void put_pending(pending_queue& pending, const kernel_action& action, time_t queued_at) {
    pending.queue[(pending.q_head + pending.q_count++) % QUEUE_LEN] = {.action = action,
                                                                       .queued_at = queued_at};
}

TEST(PendingReply, ListsOldestFirstWithWholeSecondsAndEscapedAgents) {
    const time_t now = 1'700'000'000;
    pending_queue pending;
    pending.q_head = QUEUE_LEN - 2;
    put_pending(pending, pending_tag(812, "mira"), now - 3725);
    put_pending(pending, {.kind = action_kind::untag, .pid = 7}, now - 3725);
    put_pending(pending, pending_tag(9, "mi\x1b[2Jra\xff\"q\\"), now - 1);
    put_pending(pending, {.kind = action_kind::mode, .word = {"gaming"}}, now);
    put_pending(pending, {.kind = action_kind::mode, .word = {"phone"}},
                now + 40); // clock set back
    reply_text reply;
    pending_reply(pending, now, reply);
    EXPECT_EQ(reply.view(), "OK\n"
                            "3725 TAG 812 mira\n"
                            "3725 UNTAG 7\n"
                            "1 TAG 9 mi\\x1b[2Jra\\xff\"q\\\n"
                            "0 MODE gaming\n"
                            "0 MODE phone\n"
                            "END\n");

    pending_queue empty;
    pending_reply(empty, now, reply);
    EXPECT_EQ(reply.view(), "OK\nEND\n");
}

// A full queue of the longest action texts, each as old as a time_t can say: the reply is whole,
// and as long as the bound its buffer was sized by when time_t has 64 bits.
TEST(PendingReply, FullQueueOfTheLongestTextsFitsWhole) {
    const std::string agent(WORD_MAX, '\xff');
    pending_queue pending;
    pending.q_head = 17;
    for (size_t i = 0; i < QUEUE_LEN; ++i)
        put_pending(pending, pending_tag(INT32_MIN, agent), 0);
    const time_t now = std::numeric_limits<time_t>::max();
    reply_text reply;
    pending_reply(pending, now, reply);

    const std::string line = std::to_string(now) + " TAG -2147483648 " + escaped(agent) + "\n";
    std::string expected = "OK\n";
    for (size_t i = 0; i < QUEUE_LEN; ++i)
        expected += line;
    expected += "END\n";
    EXPECT_EQ(reply.view(), expected);
    if (sizeof(time_t) == sizeof(int64_t)) {
        EXPECT_EQ(reply.len, PENDING_REPLY_MAX);
    }
}

} // namespace

namespace {
// A process of the test's whose main thread has exited while another thread runs on: /proc
// shows its state as Z. Made with raw clone and exit calls, which a forked child of a threaded
// test may make.
class MainThreadExited {
  public:
    MainThreadExited() {
        pid_ = fork();
        if (pid_ == 0) {
            static char stack[64 * 1024];
            constexpr int THREAD =
                CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
            if (clone(run_on, stack + sizeof stack, THREAD, nullptr) < 0) _exit(1);
            syscall(SYS_exit, 0); // the main thread alone
        }
    }
    ~MainThreadExited() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    MainThreadExited(const MainThreadExited&) = delete;
    MainThreadExited& operator=(const MainThreadExited&) = delete;

    pid_t pid() const { return pid_; }

  private:
    static int run_on(void*) {
        for (;;)
            pause();
    }
    pid_t pid_ = -1;
};
} // namespace

// A running process whose main thread has exited shows "State: Z"; it has not ended, and a
// user who does not own it may not UNTAG it, as any other running process of another's.
TEST_F(Step, ProcessWhoseMainThreadExitedIsNoZombieToOthers) {
    MainThreadExited running;
    ASSERT_GT(running.pid(), 0);
    ASSERT_TRUE(wait_until([&] {
        std::optional<status_fields> status = read_process_status(running.pid());
        return status && status->zombie;
    }));
    std::optional<status_fields> status = read_process_status(running.pid());
    ASSERT_TRUE(status);
    EXPECT_GE(status->threads, 2); // under qemu-user, its own threads too
    EXPECT_FALSE(process_ended(*status));

    fresh_state(access_policy::owner);
    empty_control_files();
    peer = {.judged_by_owner_policy = true,
            .uid = geteuid() + 4242,
            .in_daemon_namespace = true}; // owns none
    const std::string untag = "UNTAG " + std::to_string(running.pid());
    outcome got = execute(untag);
    EXPECT_EQ(got.reply, "ERR permission denied\n");
    EXPECT_EQ(got.log, lines{event_text(log_event::REFUSED, untag.c_str(), unsigned(peer.uid))});
    EXPECT_EQ(get(UNTAG_FILE), "");
}

// A client in another pid namespace UNTAGs by a pidfd and a number that means another process
// here: the pending actions that the UNTAG supersedes are those of the pidfd's process, and
// the named number's stay.
TEST_F(Step, UntagByPidfdSupersedesThePidfdsProcessNotTheNamedNumber) {
    child_process named, sent;
    ASSERT_EQ(named.start(sleeping_child()), 0);
    ASSERT_EQ(sent.start(sleeping_child()), 0);
    peer = {.uid = STEP_UID, .pid = STEP_PID, .in_daemon_namespace = false};
    auto execute_with_pidfd = [&](pid_t pid, const std::string& request) {
        line_descriptors carried{.fd = open_pidfd(pid), .count = 1};
        EXPECT_GE(carried.fd, 0);
        outcome got = execute(request, carried);
        if (carried.fd >= 0) close(carried.fd);
        return got;
    };
    const std::string named_pid = std::to_string(named.pid()),
                      sent_pid = std::to_string(sent.pid());
    remove_control_files();
    ASSERT_EQ(execute_with_pidfd(named.pid(), "TAG " + named_pid + " mira").reply,
              "OK queued (split-brain)\n");
    ASSERT_EQ(execute_with_pidfd(sent.pid(), "TAG " + sent_pid + " paintr").reply,
              "OK queued (split-brain)\n");

    empty_control_files();
    outcome untag = execute_with_pidfd(sent.pid(), "UNTAG " + named_pid);
    EXPECT_EQ(untag.reply, "OK\n");
    EXPECT_EQ(untag.log,
              (lines{log_event::REACHABLE_WRITING, event_text(log_event::UNTAGGED, sent.pid()),
                     asked(), superseded_event("TAG " + sent_pid + " paintr")}));
    EXPECT_EQ(get(UNTAG_FILE), sent_pid);
    ASSERT_EQ(state.pending.q_count, 1u);
    EXPECT_EQ(describe_action(pending_at(state.pending, 0).action).text,
              "TAG " + named_pid + " mira");
    clear_pending(state.pending);
}

// Out of descriptors, the daemon cannot look at the process a TAG or UNTAG names: the reply
// says so, not that the client lives in another pid namespace or sent a bad descriptor.
TEST_F(Step, OutOfDescriptorsIsSaidSo) {
    child_process child;
    ASSERT_EQ(child.start(sleeping_child()), 0);
    empty_control_files();
    peer = {.descriptors_ran_out = true};
    EXPECT_EQ(execute("TAG " + std::to_string(child.pid()) + " mira").reply,
              "ERR daemon out of descriptors\n");
    EXPECT_EQ(peer.refusals, 0u);

    peer = {.in_daemon_namespace = false};
    line_descriptors carried{.fd = open_pidfd(child.pid()), .count = 1};
    ASSERT_GE(carried.fd, 0);
    reply_text reply;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    execute_request(state, peer, "UNTAG 5", carried, reply);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    close(carried.fd);
    EXPECT_EQ(reply.view(), "ERR daemon out of descriptors\n");
    EXPECT_EQ(get(UNTAG_FILE), "");
}
