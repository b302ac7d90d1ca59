// libquelvark against the real quelvarkd on a kernel directory of ordinary files: each result
// reached by a real reply (and the timeout by a daemon that never answers, the connection
// failure by none at all), the pidfds it sends, from this process and, by a C program of its
// own, from another user and another pid namespace. No call leaves a descriptor open, in this
// process or in the daemon.

#include "daemon_harness.h"
#include "pid_namespaces.h"
#include "quelvark.h"
#include "temp_dir.h"
#include "test_sockets.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A connection to the daemon at `path`, closed when it goes.
struct connection {
    explicit connection(const std::string& path, int timeout_ms = LIBRARY_TIMEOUT_MS)
        : opened(quelvark_open(&conn, path.c_str(), timeout_ms)) {}
    ~connection() { quelvark_close(&conn); }
    quelvark_conn conn;
    quelvark_result opened;
};

std::string name(quelvark_result result) {
    return quelvark_result_name(result);
}

class Library : public DaemonTest {
  protected:
    void TearDown() override {
        for (int fd : held_fds)
            close(fd);
        DaemonTest::TearDown();
    }

    // A descriptor the test keeps until it ends.
    int keep(int fd) {
        EXPECT_GE(fd, 0) << strerror(errno);
        held_fds.push_back(fd);
        return fd;
    }

    // The probe (quelvark_probe.c) with `args` on the daemon's socket, found through
    // QUELVARK_SOCK, after the words of `before`, as `who`: the result's name it printed.
    std::string probe(const std::vector<std::string>& args,
                      const std::vector<std::string>& before = {},
                      const std::optional<process_identity>& who = std::nullopt) {
        const std::string out = dir + "/probe" + std::to_string(++probes_) + ".out";
        child_spec launch;
        launch.argv = before;
        // Another user runs a copy that it can reach; the probe is linked statically.
        const std::string program = who ? copy_for_other_users(PROBE_PATH, dir) : PROBE_PATH;
        for (const std::string& word : target_command(program))
            launch.argv.push_back(word);
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = environment_without({"QUELVARK_SOCK"}, {"QUELVARK_SOCK=" + sock_path});
        launch.out = to_file(out);
        launch.run_as = who;
        EXPECT_EQ(run_to_end(launch, SETTLE_BOUND), 0);
        std::string printed = read_file(out);
        if (printed.ends_with('\n')) printed.pop_back();
        return printed;
    }

    void expect_control_files(const std::string& tag, const std::string& untag,
                              const std::string& mode) const {
        EXPECT_EQ(kernel->get(TAG_FILE), tag);
        EXPECT_EQ(kernel->get(UNTAG_FILE), untag);
        EXPECT_EQ(kernel->get(MODE_FILE), mode);
    }

    std::vector<int> held_fds;

  private:
    int probes_ = 0;
};

using call = std::function<quelvark_result(quelvark_conn*)>;

TEST_F(Library, EachReplyOfAReachableKernelIsItsOwnResult) {
    start_daemon();
    child_process sleeper;
    ASSERT_EQ(sleeper.start(sleeping_child()), 0);
    const int sleeper_pidfd = keep(open_pidfd(sleeper.pid()));
    pid_t reaped = fork();
    if (reaped == 0) _exit(0);
    const int reaped_pidfd = keep(open_pidfd(reaped));
    ASSERT_TRUE(wait_exit(reaped, SETTLE_BOUND));
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    keep(pipe_fds[0]);
    keep(pipe_fds[1]);
    const std::string self = std::to_string(getpid());
    const std::string sleeper_pid = std::to_string(sleeper.pid());

    struct reply_case {
        const char* what;
        call request;
        quelvark_result result;
        std::string tag = {}, untag = {}, mode = {}; // the control files afterwards
    };
    const std::vector<reply_case> cases{
        {"ping", [](quelvark_conn* c) { return quelvark_ping(c); }, QUELVARK_OK},
        {"tag by number", [](quelvark_conn* c) { return quelvark_tag(c, 812, "mira"); },
         QUELVARK_OK, "812 2"},
        // The pidfd names the process, whatever number the line names.
        {"tag by pidfd",
         [&](quelvark_conn* c) { return quelvark_tag_pidfd(c, sleeper_pidfd, 1, "paintr"); },
         QUELVARK_OK, sleeper_pid + " 3"},
        {"tag self", [](quelvark_conn* c) { return quelvark_tag_self(c, "brood-00"); }, QUELVARK_OK,
         self + " 1"},
        {"tag by agent id", [](quelvark_conn* c) { return quelvark_tag(c, 812, "3"); }, QUELVARK_OK,
         "812 3"},
        {"untag by number", [](quelvark_conn* c) { return quelvark_untag(c, 812); }, QUELVARK_OK,
         "", "812"},
        {"untag by pidfd",
         [&](quelvark_conn* c) { return quelvark_untag_pidfd(c, sleeper_pidfd, 1); }, QUELVARK_OK,
         "", sleeper_pid},
        {"untag self", [](quelvark_conn* c) { return quelvark_untag_self(c); }, QUELVARK_OK, "",
         self},
        {"mode", [](quelvark_conn* c) { return quelvark_mode(c, "gaming"); }, QUELVARK_OK, "", "",
         "gaming"},
        {"unknown agent", [](quelvark_conn* c) { return quelvark_tag(c, 812, "nobody"); },
         QUELVARK_ERR_UNKNOWN_AGENT},
        {"unknown mode", [](quelvark_conn* c) { return quelvark_mode(c, "turbo"); },
         QUELVARK_ERR_UNKNOWN_MODE},
        {"tag of pid 0", [](quelvark_conn* c) { return quelvark_tag(c, 0, "mira"); },
         QUELVARK_ERR_BAD_ARGS},
        {"tag without an agent", [](quelvark_conn* c) { return quelvark_tag(c, 812, ""); },
         QUELVARK_ERR_BAD_ARGS},
        {"untag of pid -5", [](quelvark_conn* c) { return quelvark_untag(c, -5); },
         QUELVARK_ERR_BAD_ARGS},
        {"mode without a name", [](quelvark_conn* c) { return quelvark_mode(c, ""); },
         QUELVARK_ERR_BAD_ARGS},
        {"unknown command", [](quelvark_conn* c) { return quelvark_request(c, "FROB", -1); },
         QUELVARK_ERR_UNKNOWN_COMMAND},
        {"tag of a reaped process",
         [&](quelvark_conn* c) { return quelvark_tag_pidfd(c, reaped_pidfd, 812, "mira"); },
         QUELVARK_ERR_NO_SUCH_PROCESS},
        {"untag of a reaped process",
         [&](quelvark_conn* c) { return quelvark_untag_pidfd(c, reaped_pidfd, 812); },
         QUELVARK_ERR_NO_SUCH_PROCESS},
        {"a descriptor that is no pidfd",
         [&](quelvark_conn* c) { return quelvark_tag_pidfd(c, pipe_fds[0], 812, "mira"); },
         QUELVARK_ERR_BAD_DESCRIPTOR},
    };
    const size_t daemon_held = open_descriptors(daemon.pid());
    const size_t held = open_descriptors(getpid());
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel->empty_control_files();
        connection daemon_connection(sock_path);
        ASSERT_EQ(daemon_connection.opened, QUELVARK_OK);
        quelvark_result result = c.request(&daemon_connection.conn);
        EXPECT_EQ(name(result), name(c.result));
        EXPECT_NE(quelvark_reply(&daemon_connection.conn), nullptr);
        EXPECT_EQ(quelvark_failed_step(&daemon_connection.conn), QUELVARK_STEP_NONE);
        expect_control_files(c.tag, c.untag, c.mode);
    }
    EXPECT_EQ(open_descriptors(getpid()), held) << "a descriptor was left open";
    EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid()) == daemon_held; }))
        << "the daemon kept a descriptor";
}

// With the kernel away the actions wait: each is answered queued, PENDING lists them, STATUS
// says the kernel is unreachable and how many wait.
TEST_F(Library, SplitBrainQueuesAndListsWhatWaits) {
    kernel->remove_control_files();
    start_daemon();
    {
        connection c(sock_path);
        ASSERT_EQ(c.opened, QUELVARK_OK);
        EXPECT_EQ(name(quelvark_tag(&c.conn, 812, "Mira")), name(QUELVARK_QUEUED));
        EXPECT_EQ(name(quelvark_untag(&c.conn, 813)), name(QUELVARK_QUEUED));
        EXPECT_EQ(name(quelvark_mode(&c.conn, "gaming")), name(QUELVARK_QUEUED));

        quelvark_pending_action actions[QUELVARK_PENDING_MAX];
        size_t count = 0;
        ASSERT_EQ(name(quelvark_pending(&c.conn, actions, QUELVARK_PENDING_MAX, &count)),
                  name(QUELVARK_OK));
        ASSERT_EQ(count, 3u);
        const char* expected[] = {"TAG 812 Mira", "UNTAG 813", "MODE gaming"};
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(std::string(actions[i].action), expected[i]);
            EXPECT_GE(actions[i].seconds, 0);
        }
        quelvark_pending_action first_two[2];
        EXPECT_EQ(name(quelvark_pending(&c.conn, first_two, 2, &count)), name(QUELVARK_TRUNCATED));
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(std::string(first_two[1].action), "UNTAG 813");
    }
    kernel->remove(STATUS_FILE);
    {
        connection c(sock_path);
        char text[QUELVARK_STATUS_TEXT_MAX + 1] = "untouched";
        size_t queued = 0;
        EXPECT_EQ(name(quelvark_status(&c.conn, text, sizeof text, &queued)),
                  name(QUELVARK_ERR_KERNEL_UNREACHABLE));
        EXPECT_EQ(queued, 3u);
        EXPECT_EQ(std::string(text), "untouched");
    }
    {
        connection c(sock_path);
        quelvark_agent agents[QUELVARK_AGENTS_MAX];
        size_t count = 99;
        EXPECT_EQ(name(quelvark_agents(&c.conn, agents, QUELVARK_AGENTS_MAX, &count)),
                  name(QUELVARK_ERR_KERNEL_UNREACHABLE));
        EXPECT_EQ(count, 0u);
    }
    expect_control_files("", "", ""); // nothing was written: they are not there
}

// STATUS is a connection's last request: its reply ends with the connection.
TEST_F(Library, StatusAndAgentsAreAConnectionsLastRequest) {
    start_daemon();
    std::vector<std::string> listed;
    for (const fixture_agent& agent : THREE_AGENT_LIST)
        listed.push_back(std::to_string(agent.id) + " " + agent.name + " " + agent.role);
    auto shown = [](const quelvark_agent* agents, size_t count) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < count; ++i)
            lines.push_back(std::to_string(agents[i].id) + " " + agents[i].name + " " +
                            agents[i].role);
        return lines;
    };
    {
        connection c(sock_path);
        char text[QUELVARK_STATUS_TEXT_MAX + 1];
        EXPECT_EQ(name(quelvark_status(&c.conn, text, sizeof text, nullptr)), name(QUELVARK_OK));
        EXPECT_EQ(std::string(text), THREE_AGENTS);
        EXPECT_STREQ(quelvark_reply(&c.conn), "OK");
        quelvark_agent agents[QUELVARK_AGENTS_MAX];
        EXPECT_EQ(quelvark_parse_agents(text, agents, QUELVARK_AGENTS_MAX), listed.size());
        EXPECT_EQ(shown(agents, listed.size()), listed);

        EXPECT_EQ(name(quelvark_ping(&c.conn)), name(QUELVARK_CONNECTION_FAILED));
        EXPECT_EQ(quelvark_errno(&c.conn), EPIPE);
        EXPECT_EQ(quelvark_failed_step(&c.conn), QUELVARK_STEP_SEND);
    }
    // Buffers that fit exactly, one byte or one agent short, and far too small; a guard byte
    // after the caller's buffer must stay as it was.
    const std::string whole(THREE_AGENTS);
    for (size_t capacity : {whole.size() + 1, whole.size(), size_t{8}}) {
        SCOPED_TRACE(capacity);
        connection c(sock_path);
        std::vector<char> text(capacity + 1, '#');
        EXPECT_EQ(name(quelvark_status(&c.conn, text.data(), capacity, nullptr)),
                  name(capacity > whole.size() ? QUELVARK_OK : QUELVARK_TRUNCATED));
        EXPECT_EQ(std::string(text.data()), whole.substr(0, capacity - 1));
        EXPECT_EQ(text[capacity], '#') << "written past the caller's buffer";
    }
    for (size_t capacity : {size_t{QUELVARK_AGENTS_MAX}, listed.size(), size_t{2}}) {
        SCOPED_TRACE(capacity);
        connection c(sock_path);
        quelvark_agent agents[QUELVARK_AGENTS_MAX];
        size_t count = 0;
        EXPECT_EQ(name(quelvark_agents(&c.conn, agents, capacity, &count)),
                  name(capacity < listed.size() ? QUELVARK_TRUNCATED : QUELVARK_OK));
        EXPECT_EQ(count, listed.size());
        std::vector<std::string> first(listed.begin(),
                                       listed.begin() + std::min(capacity, listed.size()));
        EXPECT_EQ(shown(agents, first.size()), first);
    }
}

// What a call cannot send as asked it does not send at all: the connection stays in step.
TEST_F(Library, ArgumentsThatCannotBeSentAsAskedSendNothing) {
    start_daemon();
    const std::string long_word(QUELVARK_WORD_MAX + 1, 'a');
    const std::string long_line(REQUEST_LINE_MAX + 1, 'P');
    size_t count = 0;
    const std::vector<std::pair<const char*, call>> cases{
        {"an agent with a blank", [](quelvark_conn* c) { return quelvark_tag(c, 812, "mi ra"); }},
        {"an agent that ends the line",
         [](quelvark_conn* c) { return quelvark_tag(c, 812, "mira\nMODE gaming"); }},
        {"an agent the daemon would cut",
         [&](quelvark_conn* c) { return quelvark_tag_self(c, long_word.c_str()); }},
        {"no agent", [](quelvark_conn* c) { return quelvark_tag(c, 812, nullptr); }},
        {"a mode with a carriage return",
         [](quelvark_conn* c) { return quelvark_mode(c, "gaming\r"); }},
        {"two request lines",
         [](quelvark_conn* c) { return quelvark_request(c, "PING\nPING", -1); }},
        {"a request line too long",
         [&](quelvark_conn* c) { return quelvark_send_line(c, long_line.c_str(), -1); }},
        {"no count", [](quelvark_conn* c) { return quelvark_pending(c, nullptr, 0, nullptr); }},
        {"no buffer", [](quelvark_conn* c) { return quelvark_status(c, nullptr, 10, nullptr); }},
        {"no array", [&](quelvark_conn* c) { return quelvark_agents(c, nullptr, 2, &count); }},
    };
    connection c(sock_path);
    ASSERT_EQ(c.opened, QUELVARK_OK);
    for (const auto& [what, request] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(name(request(&c.conn)), name(QUELVARK_INVALID_ARGUMENT));
        EXPECT_EQ(quelvark_errno(&c.conn), EINVAL);
        EXPECT_EQ(quelvark_failed_step(&c.conn), QUELVARK_STEP_NONE);
        EXPECT_EQ(quelvark_reply(&c.conn), nullptr);
        EXPECT_EQ(name(quelvark_ping(&c.conn)), name(QUELVARK_OK)) << "out of step";
    }
    expect_control_files("", "", "");

    quelvark_conn never_opened;
    EXPECT_EQ(name(quelvark_open(&never_opened, sock_path.c_str(), 0)),
              name(QUELVARK_INVALID_ARGUMENT));
    quelvark_close(&never_opened);
}

// No daemon, a daemon that never answers, a reply that never comes: each failure says where it
// stopped and why, and leaves no descriptor open.
TEST_F(Library, FailuresOfTheConnectionSayWhereAndWhy) {
    start_daemon();
    const std::string missing = dir + "/no-daemon.sock";
    const std::string stale = dir + "/stale.sock";
    make_stale_socket(stale);
    // A socket that takes connections into its backlog and never serves one.
    const std::string silent = dir + "/silent.sock";
    int listener = keep(listening_unix_socket(silent, 8));
    ASSERT_GE(listener, 0) << strerror(errno);
    // A tag file that is a FIFO: the daemon's write blocks until a reader comes.
    kernel->remove(TAG_FILE);
    ASSERT_EQ(mkfifo(kernel->file(TAG_FILE).c_str(), 0644), 0);

    // Paths in the test's directory of exactly `length` bytes.
    const size_t address_room = sizeof(sockaddr_un::sun_path);
    auto path_of_length = [&](size_t length) {
        return dir + "/" + std::string(length - dir.size() - 1, 's');
    };
    struct failure_case {
        const char* what;
        std::string path;
        call request; // after an open that succeeds
        quelvark_result result;
        quelvark_step step;
        int error;
    };
    const std::vector<failure_case> cases{
        {"no socket", missing, nullptr, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_CONNECT, ENOENT},
        {"nothing listens", stale, nullptr, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_CONNECT,
         ECONNREFUSED},
        {"a path too long", dir + "/" + std::string(120, 's'), nullptr, QUELVARK_CONNECTION_FAILED,
         QUELVARK_STEP_CONNECT, ENAMETOOLONG},
        {"a path as long as the address, no room for its NUL", path_of_length(address_room),
         nullptr, QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_CONNECT, ENAMETOOLONG},
        {"the longest path that fits, with no socket", path_of_length(address_room - 1), nullptr,
         QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_CONNECT, ENOENT},
        {"never served", silent, nullptr, QUELVARK_TIMED_OUT, QUELVARK_STEP_RECEIVE, ETIMEDOUT},
        {"no reply in time", sock_path,
         [](quelvark_conn* c) { return quelvark_tag(c, 812, "mira"); }, QUELVARK_TIMED_OUT,
         QUELVARK_STEP_RECEIVE, ETIMEDOUT},
    };
    const size_t held = open_descriptors(getpid());
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        connection conn(c.path, 500);
        quelvark_result result = conn.opened;
        if (c.request) {
            ASSERT_EQ(name(result), name(QUELVARK_OK));
            result = c.request(&conn.conn);
        } else {
            // A failed open has closed the connection already, before any quelvark_close.
            EXPECT_EQ(open_descriptors(getpid()), held) << "the failed open left its socket open";
        }
        EXPECT_EQ(name(result), name(c.result));
        EXPECT_EQ(quelvark_failed_step(&conn.conn), c.step);
        EXPECT_EQ(quelvark_errno(&conn.conn), c.error) << strerror(quelvark_errno(&conn.conn));
        EXPECT_EQ(quelvark_reply(&conn.conn), nullptr);
    }
    EXPECT_EQ(open_descriptors(getpid()), held) << "a descriptor was left open";

    // The request did go out: a reader lets the daemon's write through.
    EXPECT_EQ(kernel->drain_fifo(TAG_FILE), "812 2");
}

// A process in another pid namespace names itself by a pidfd, which the daemon honours; by its
// number it is refused.
TEST_F(Library, FromAnotherPidNamespaceAPidfdNamesTheProcess) {
    if (std::string refusal = pid_namespace_refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
    start_daemon();
    const size_t daemon_held = open_descriptors(daemon.pid());
    EXPECT_EQ(probe({"tag", "self", "mira"}, in_new_pid_namespace()),
              name(QUELVARK_ERR_PID_NAMESPACE_DIFFERS));
    EXPECT_EQ(kernel->get(TAG_FILE), "");
    EXPECT_EQ(probe({"tag-self", "mira"}, in_new_pid_namespace()), name(QUELVARK_OK));
    // The probe is pid 1 in its namespace, and the line named 1; the daemon tagged it by the pid
    // it has in the daemon's.
    const std::string tag = kernel->get(TAG_FILE);
    EXPECT_TRUE(tag.ends_with(" 2") && !tag.starts_with("1 ")) << tag;
    EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid()) == daemon_held; }))
        << "the daemon kept the pidfd";
}

// Under the owner policy a user may not set the mode, and may not push an administrator's
// action out of a full queue.
TEST_F(Library, TheAccessPolicysRefusalsReachAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the probe as another user";
    chmod(dir.c_str(), 0755); // the user reaches the socket and the probe through it
    kernel->remove_control_files();
    start_daemon({"--policy=owner"});
    const process_identity nobody{NOBODY, NOGROUP, {}};
    EXPECT_EQ(probe({"mode", "gaming"}, {}, nobody), name(QUELVARK_ERR_PERMISSION_DENIED));
    {
        connection root(sock_path);
        for (int i = 0; i < QUELVARK_PENDING_MAX; ++i)
            ASSERT_EQ(name(quelvark_mode(&root.conn, "phone")), name(QUELVARK_QUEUED));
    }
    EXPECT_EQ(probe({"untag-self"}, {}, nobody), name(QUELVARK_ERR_QUEUE_FULL));
    EXPECT_EQ(probe({"untag-self"}), name(QUELVARK_QUEUED)) << "root may push one out";
}
} // namespace
