// The control socket: the descriptor numbers init hands over, and the listening socket's
// set-up where the daemon cannot find out what is at its path.

#include "control.h"
#include "peer_access.h"

#include "child_process.h"
#include "process.h"
#include "target_program.h"
#include "temp_dir.h"
#include "test_sockets.h"
#include "wait_until.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
TEST(ParseDescriptor, DecimalDigitsOnlyWithinInt) {
    struct Case {
        std::string text;
        std::optional<int> fd;
    };
    const std::vector<Case> cases = {
        {"3", 3},
        {"0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+3", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"3x", std::nullopt},
        {"0x3", std::nullopt},
        {std::string("3\0", 2), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(parse_descriptor(c.text), c.fd);
    }
}

// Which socket the variables hand over: systemd's only to the process LISTEN_PID names, as a
// number, and only one; else Android init's. Pids here are chosen so that none could be read
// for another (LISTEN_PID's digits, a prefix of them, the descriptor number).
TEST(HandoverFrom, SystemdsOnlyForThisPidElseAndroidInits) {
    constexpr long pid = 4321;
    using source = handover_source;
    using problem = handover_problem;
    struct Case {
        const char* what;
        handover_environment env;
        source from;
        int fd;
        problem trouble;
    };
    const std::vector<Case> cases = {
        {"systemd's, for this pid", {"4321", "1", nullptr}, source::systemd, 3, problem::none},
        {"systemd's, for another pid", {"432", "1", nullptr}, source::none, -1, problem::none},
        {"systemd's, LISTEN_PID missing", {nullptr, "1", nullptr}, source::none, -1, problem::none},
        {"systemd's, LISTEN_PID no number",
         {"self", "1", nullptr},
         source::none,
         -1,
         problem::none},
        {"systemd's, LISTEN_PID empty", {"", "1", nullptr}, source::none, -1, problem::none},
        {"systemd's, no socket", {"4321", "0", nullptr}, source::none, -1, problem::none},
        {"systemd's, two sockets",
         {"4321", "2", nullptr},
         source::systemd,
         -1,
         problem::socket_count},
        {"Android init's", {nullptr, nullptr, "9"}, source::android_init, 9, problem::none},
        {"Android init's, systemd's for another pid",
         {"1", "1", "9"},
         source::android_init,
         9,
         problem::none},
        {"Android init's, LISTEN_PID missing",
         {nullptr, "1", "9"},
         source::android_init,
         9,
         problem::none},
        {"systemd's before Android init's", {"4321", "1", "9"}, source::systemd, 3, problem::none},
        {"Android init's, no number",
         {nullptr, nullptr, "nine"},
         source::android_init,
         -1,
         problem::not_a_descriptor},
        {"none", {}, source::none, -1, problem::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        socket_handover got = handover_from(c.env, pid);
        EXPECT_EQ(got.source, c.from);
        EXPECT_EQ(got.fd, c.fd);
        EXPECT_EQ(got.problem, c.trouble);
    }
}

// LISTEN_FDNAMES split into exactly LISTEN_FDS names, empty ones included (systemd's own).
TEST(SplitFdnames, ExactlyTheCountGiven) {
    struct Case {
        std::string text;
        size_t count;
        std::optional<std::vector<std::string>> names;
    };
    const std::vector<Case> cases = {
        {"quelvarkd.socket", 1, std::vector<std::string>{"quelvarkd.socket"}},
        {"a:action-7", 2, std::vector<std::string>{"a", "action-7"}},
        {"a::b", 3, std::vector<std::string>{"a", "", "b"}},
        {"", 1, std::vector<std::string>{""}},
        {"a:b", 1, std::nullopt},
        {"a", 2, std::nullopt},
        {"a:b:", 2, std::nullopt},
        {"a", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "' " + std::to_string(c.count));
        std::array<std::string_view, 4> names;
        std::optional<size_t> got = split_fdnames(c.text, c.count, names);
        ASSERT_EQ(got.has_value(), c.names.has_value());
        if (!got) continue;
        ASSERT_EQ(*got, c.names->size());
        for (size_t i = 0; i < *got; ++i)
            EXPECT_EQ(names[i], (*c.names)[i]);
    }
    std::array<std::string_view, 2> two;
    EXPECT_EQ(split_fdnames("a:b:c", 3, two), std::nullopt) << "more names than room";
}

TEST(ActionFdnameSequence, DecimalAfterThePrefixOnly) {
    struct Case {
        std::string name;
        std::optional<uint64_t> sequence;
    };
    const std::vector<Case> cases = {
        {"action-0", 0},
        {"action-42", 42},
        {"action-18446744073709551615", UINT64_MAX},
        {"action-18446744073709551616", std::nullopt},
        {"action-", std::nullopt},
        {"action--1", std::nullopt},
        {"action-+1", std::nullopt},
        {"action-1x", std::nullopt},
        {"action-1 ", std::nullopt},
        {"Action-1", std::nullopt},
        {"quelvarkd.socket", std::nullopt},
        {"stored", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(action_fdname_sequence(c.name), c.sequence);
    }
}

// With LISTEN_FDNAMES the socket is the descriptor of its unit's name wherever it is; the
// others are stored descriptors, each with the action its name gives, if any.
TEST(HandoverFrom, NamedDescriptorsToldApartByName) {
    constexpr long pid = 4321;
    struct Case {
        const char* what;
        const char* fds;
        const char* names;
        handover_source from;
        int fd;
        handover_problem trouble;
        std::vector<std::pair<int, std::optional<uint64_t>>> stored;
    };
    using source = handover_source;
    using problem = handover_problem;
    const std::vector<Case> cases = {
        {"socket alone", "1", "quelvarkd.socket", source::systemd, 3, problem::none, {}},
        {"socket of a name of its own", "1", "quelvark", source::systemd, 3, problem::none, {}},
        {"socket after two pidfds",
         "3",
         "action-9:action-5:quelvarkd.socket",
         source::systemd,
         5,
         problem::none,
         {{3, 9}, {4, 5}}},
        {"pidfds, no socket",
         "2",
         "action-2:action-stray",
         source::none,
         -1,
         problem::none,
         {{3, 2}, {4, std::nullopt}}},
        {"two sockets",
         "2",
         "quelvarkd.socket:other",
         source::systemd,
         -1,
         problem::socket_count,
         {}},
        {"fewer names than descriptors",
         "2",
         "quelvarkd.socket",
         source::systemd,
         -1,
         problem::names_count,
         {}},
        {"more descriptors than the store holds",
         "66",
         "quelvarkd.socket",
         source::systemd,
         -1,
         problem::names_count,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        socket_handover got = handover_from({"4321", c.fds, nullptr, c.names}, pid);
        EXPECT_EQ(got.source, c.from);
        EXPECT_EQ(got.fd, c.fd);
        EXPECT_EQ(got.problem, c.trouble);
        ASSERT_EQ(got.stored_count, c.stored.size());
        for (size_t i = 0; i < got.stored_count; ++i) {
            EXPECT_EQ(got.stored[i].fd, c.stored[i].first);
            EXPECT_EQ(got.stored[i].sequence, c.stored[i].second);
        }
    }
}

// A live listener at the path, and no descriptor left for the probe: nothing may be removed or
// bound, and the failure is the probe's socket call.
TEST(ControlSocket, ProbeThatCannotBeMadeRemovesNothing) {
    TempDir dir("quelvark-socket");
    const std::string path = dir.file("q.sock");
    int live = listening_unix_socket(path, 1);
    ASSERT_GE(live, 0) << strerror(errno);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    socket_failure failure;
    int fd = open_control_socket(path.c_str(), failure);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(fd, -1);
    EXPECT_STREQ(failure.call, "socket");
    EXPECT_EQ(failure.err, EMFILE);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
    close(live);
}

// A connection accepted from a listening socket of the test's, whose connecting process the
// case chooses.
class PeerProcess : public testing::Test {
  protected:
    void SetUp() override {
        listener_ = listening_unix_socket(dir_.file("q.sock"), 4);
        ASSERT_GE(listener_, 0) << strerror(errno);
        addr_ = unix_address_of(dir_.file("q.sock"));
    }
    void TearDown() override {
        end_connector();
        close(listener_);
    }

    void end_connector() {
        if (connector_ <= 0) return;
        kill(connector_, SIGKILL);
        waitpid(connector_, nullptr, 0);
        connector_ = -1;
    }

    // The daemon's settings with the peer's pidfd from the socket or, as on a kernel before
    // Linux 6.5, opened at accept.
    static daemon_config config(bool pidfd_from_socket) {
        daemon_config c;
        c.policy = access_policy::owner;
        c.pid_namespace_check = true;
        c.peer_pidfd_from_socket = pidfd_from_socket;
        return c;
    }

    // What the connecting child does once it has connected (and run the case's `then`).
    enum class afterwards { waits, exits, exits_and_is_reaped };

    // A child that connects, runs `then` and says so on a pipe; then it waits to be killed, or
    // ends, a zombie until it is reaped, or reaped at once.
    template <typename Then>
    void connect_from_child(Then then, afterwards next) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        connector_ = fork();
        ASSERT_GE(connector_, 0);
        if (connector_ == 0) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) _exit(1);
            then();
            if (write(ready[1], "x", 1) != 1 || next != afterwards::waits) _exit(0);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        if (next == afterwards::exits_and_is_reaped) {
            waitpid(connector_, nullptr, 0);
            connector_ = -1;
        } else if (next == afterwards::exits) {
            EXPECT_TRUE(wait_until([&] {
                std::optional<status_fields> status = read_process_status(connector_);
                return status && status->zombie;
            }));
        }
    }

    int accept_one() { return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

    TempDir dir_{"quelvark-peer"};
    int listener_ = -1;
    sockaddr_un addr_{};
    pid_t connector_ = -1;
};

// The peer's process confirmed: alive, with the credentials it connected with. Its pidfd, from
// the socket or opened at accept, is closed once the process is learnt, and whatever the
// record holds is closed with it.
TEST_F(PeerProcess, ConnectorAliveIsLearntAndItsPidfdClosed) {
    for (bool from_socket : {true, false}) {
        // Before Linux 6.5, or under qemu-user, which does not pass the option on.
        if (from_socket && !socket_gives_peer_pidfd()) continue;
        SCOPED_TRACE(from_socket ? "pidfd from the socket" : "pidfd opened at accept");
        const size_t before = open_descriptors(getpid());
        connect_from_child([] {}, afterwards::waits);
        int fd = accept_one();
        ASSERT_GE(fd, 0);
        {
            connection_peer peer = identify_peer(fd, config(from_socket));
            EXPECT_EQ(peer.pidfd.valid(), !from_socket);
            EXPECT_EQ(peer.identity.uid, geteuid());
            learn_peer_process(fd, config(from_socket), peer);
            EXPECT_TRUE(peer.process_learnt);
            EXPECT_TRUE(peer.identity.in_daemon_namespace);
            EXPECT_EQ(peer.identity.real_uid, getuid());
            EXPECT_EQ(peer.identity.pid, connector_);
            EXPECT_FALSE(peer.pidfd.valid());
        }
        {
            // Never learnt: what was opened at accept goes with the record.
            connection_peer unlearnt = identify_peer(fd, config(from_socket));
        }
        close(fd);
        end_connector();
        EXPECT_EQ(open_descriptors(getpid()), before) << "a descriptor was left open";
    }
}

// A peer whose own process has ended (reaped or not), or runs with another effective uid than
// it connected with, owns no process and lives in no namespace the daemon knows: nothing of
// what /proc shows under its pid is taken for it.
TEST_F(PeerProcess, ConnectorGoneOrChangedIsNotTakenForAnother) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to change the connector's uid";
    struct Case {
        const char* what;
        afterwards next;
        bool changes_uid;
    };
    const std::vector<Case> cases = {
        {"exited and reaped", afterwards::exits_and_is_reaped, false},
        {"exited, a zombie", afterwards::exits, false},
        {"effective uid changed since it connected", afterwards::waits, true},
    };
    for (const Case& c : cases) {
        // Under qemu-user (the ARM builds' tests) a pidfd's poll does not show a zombie's exit:
        // the daemon's kernel does, which this case is about.
        if (c.next == afterwards::exits && target_is_emulated()) continue;
        for (bool from_socket : {true, false}) {
            if (from_socket && !socket_gives_peer_pidfd()) continue;
            SCOPED_TRACE(std::string(c.what) + (from_socket ? ", pidfd from the socket" : ""));
            const size_t before = open_descriptors(getpid());
            connect_from_child(
                [&] {
                    if (c.changes_uid && setresuid(0, 4242, 0) != 0) _exit(1);
                },
                c.next);
            int fd = accept_one();
            ASSERT_GE(fd, 0);
            {
                connection_peer peer = identify_peer(fd, config(from_socket));
                learn_peer_process(fd, config(from_socket), peer);
                EXPECT_TRUE(peer.process_learnt);
                EXPECT_FALSE(peer.identity.in_daemon_namespace);
                EXPECT_EQ(peer.identity.real_uid, std::nullopt);
                EXPECT_FALSE(peer.identity.descriptors_ran_out);
            }
            close(fd);
            end_connector();
            EXPECT_EQ(open_descriptors(getpid()), before) << "a descriptor was left open";
        }
    }
}

// Without a descriptor to spare, the peer's process is not learnt, and the peer is marked so:
// its next TAG or UNTAG looks again, and then finds it.
TEST_F(PeerProcess, OutOfDescriptorsLearnsNothingAndLooksAgain) {
    const daemon_config settings = config(socket_gives_peer_pidfd());
    connect_from_child([] {}, afterwards::waits);
    int fd = accept_one();
    ASSERT_GE(fd, 0);
    connection_peer peer = identify_peer(fd, settings);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    learn_peer_process(fd, settings, peer);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(peer.process_learnt);
    EXPECT_TRUE(peer.identity.descriptors_ran_out);
    EXPECT_FALSE(peer.identity.in_daemon_namespace);

    learn_peer_process(fd, settings, peer);
    EXPECT_TRUE(peer.process_learnt);
    EXPECT_FALSE(peer.identity.descriptors_ran_out);
    EXPECT_TRUE(peer.identity.in_daemon_namespace);
    close(fd);
}
} // namespace
