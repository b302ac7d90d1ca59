// libquelvark against the real quelvarkd on the simulated kernel module, which can refuse a
// write as the module does: the refusal is a result of its own, and nothing is queued.

#include "quelvark.h"
#include "simkernel_harness.h"

using strings = std::vector<std::string>;

TEST_F(SimkernelTest, LibraryTellsAKernelRefusalFromAQueuedAction) {
    start_daemon();
    ASSERT_EQ(control("FAIL tag EINVAL 1"), "OK");
    quelvark_conn conn;
    ASSERT_EQ(quelvark_open(&conn, sock_path.c_str(), 5000), QUELVARK_OK);
    EXPECT_STREQ(quelvark_result_name(quelvark_tag(&conn, 812, "mira")),
                 quelvark_result_name(QUELVARK_ERR_KERNEL_REFUSED));
    EXPECT_STREQ(quelvark_result_name(quelvark_tag_self(&conn, "paintr")),
                 quelvark_result_name(QUELVARK_OK));
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    EXPECT_STREQ(quelvark_result_name(quelvark_mode(&conn, "gaming")),
                 quelvark_result_name(QUELVARK_QUEUED));
    quelvark_close(&conn);
    EXPECT_EQ(journal(), (strings{R"(tag "812 2" -> EINVAL)",
                                  "tag \"" + std::to_string(getpid()) + " 3\" -> ok " +
                                      std::to_string(std::to_string(getpid()).size() + 2)}));
    EXPECT_EQ(count_events(log(), log_event::QUEUED), 1) << log();
}
