#include "daemon_harness.h"

TEST_F(DaemonTest, StartupReadsTheAgentTable) {
    start_daemon();
    EXPECT_EQ(count_lines(log(), "resolved 3 agents"), 1);
}
