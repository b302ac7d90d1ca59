// The control socket: the descriptor numbers init hands over, and the listening socket's
// set-up where the daemon cannot find out what is at its path.

#include "control.h"

#include "temp_dir.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// The number the next descriptor would get: under a limit of that number, none can be had.
int lowest_free_descriptor() {
    int fd = dup(STDIN_FILENO);
    close(fd);
    return fd;
}

// A live listener at the path, and no descriptor left for the probe: nothing may be removed or
// bound, and the failure is the probe's socket call.
TEST(ControlSocket, ProbeThatCannotBeMadeRemovesNothing) {
    TempDir dir("quelvark-socket");
    const std::string path = dir.file("q.sock");
    int live = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(live, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(live, 1), 0);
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
} // namespace
