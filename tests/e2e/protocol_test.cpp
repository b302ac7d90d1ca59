#include "daemon_harness.h"

class Protocol : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        start_daemon();
    }
};

TEST_F(Protocol, PingIsAnsweredPong) {
    client c(sock_path);
    EXPECT_EQ(c.ask("PING\n"), "PONG\n");
    EXPECT_EQ(c.ask("PING\r\n"), "PONG\n");
}
