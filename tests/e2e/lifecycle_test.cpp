#include "daemon_harness.h"

#include <csignal>

TEST_F(DaemonTest, SigtermWhileIdleShutsDownAndRemovesSocket) {
    start_daemon();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(count_lines(log(), "shutting down (0 actions still queued)"), 1);
    EXPECT_FALSE(std::filesystem::exists(sock_path));
}
