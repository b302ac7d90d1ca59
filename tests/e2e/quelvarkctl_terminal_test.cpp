// What the real quelvarkctl prints of a hostile kernel's text: the status text and the agents'
// names reach the terminal with nothing in them that a terminal acts on.

#include "agent_fixtures.h"
#include "ctl_harness.h"

#include <string>

namespace {
// Kernel words that would steer a terminal shown raw: a C0 escape sequence, a C1 CSI, a
// right-to-left override, a left-to-right isolate, DEL, and bytes that are not UTF-8; and two
// that are printable UTF-8.
const std::string HOSTILE_STATUS = "mode:\tphone\n"
                                   "1 x\x1b[2Jy role=sched\n"
                                   "2 \xc2\x9b"
                                   "31m role=worker\n"
                                   "3 abc\xe2\x80\xae"
                                   "fed role=\xe2\x81\xa6r\x7f\n"
                                   "4 \xff\xc3 role=caf\xc3\xa9\n"
                                   "5 \xe5\x90\x8d role=r\r\n"
                                   "hidden\rshown\n";
} // namespace

// HOSTILE_STATUS as `status` shows it.
const std::string HOSTILE_STATUS_SHOWN = "mode:\tphone\n"
                                         "1 x\\x1b[2Jy role=sched\n"
                                         "2 \\xc2\\x9b31m role=worker\n"
                                         "3 abc\\xe2\\x80\\xaefed role=\\xe2\\x81\\xa6r\\x7f\n"
                                         "4 \\xff\\xc3 role=caf\xc3\xa9\n"
                                         "5 \xe5\x90\x8d role=r\\x0d\n"
                                         "hidden\\x0dshown\n";

TEST_F(CtlWithDaemon, StatusEscapesControlsAndKeepsLinesAndTabs) {
    kernel->put(STATUS_FILE, HOSTILE_STATUS);
    ctl_result r = ctl({"status"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, HOSTILE_STATUS_SHOWN);
    EXPECT_EQ(r.err, "");
}

// `send` shows the replies as they came but with the same escapes: the daemon's STATUS reply
// carries the text between its OK and END lines.
TEST_F(CtlWithDaemon, SendEscapesTheStatusTextAsStatusDoes) {
    kernel->put(STATUS_FILE, HOSTILE_STATUS);
    ctl_result r = ctl({"send"}, "STATUS\nPING\n");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OK\n" + HOSTILE_STATUS_SHOWN + "\nEND\nPONG\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CtlWithDaemon, AgentsShowHostileNamesEscapedInTheTableAndInJson) {
    kernel->put(STATUS_FILE, HOSTILE_STATUS);
    ctl_result table = ctl({"agents"});
    EXPECT_EQ(table.status, 0) << table;
    EXPECT_EQ(table.out, "ID  NAME                ROLE\n"
                         "1   x\\x1b[2Jy           sched\n"
                         "2   \\xc2\\x9b31m         worker\n"
                         "3   abc\\xe2\\x80\\xaefed  \\xe2\\x81\\xa6r\\x7f\n"
                         "4   \\xff\\xc3            caf\xc3\xa9\n"
                         "5   \xe5\x90\x8d                 r\n");
    EXPECT_EQ(table.err, "");

    ctl_result json = ctl({"agents", "--json"});
    EXPECT_EQ(json.status, 0) << json;
    EXPECT_EQ(json.out,
              "[\n"
              "  {\"id\": 1, \"name\": \"x\\u001b[2Jy\", \"role\": \"sched\"},\n"
              "  {\"id\": 2, \"name\": \"\\u009b31m\", \"role\": \"worker\"},\n"
              "  {\"id\": 3, \"name\": \"abc\\u202efed\", \"role\": \"\\u2066r\\u007f\"},\n"
              "  {\"id\": 4, \"name\": \"\xef\xbf\xbd\xef\xbf\xbd\", \"role\": \"caf\xc3\xa9\"},\n"
              "  {\"id\": 5, \"name\": \"\xe5\x90\x8d\", \"role\": \"r\"}\n"
              "]\n");
    EXPECT_EQ(json.err, "");
}

// Ordinary names print byte for byte as before.
TEST_F(CtlWithDaemon, AgentsJsonOfOrdinaryNamesIsUnchanged) {
    kernel->put(STATUS_FILE, THREE_AGENTS);
    ctl_result json = ctl({"agents", "--json"});
    EXPECT_EQ(json.status, 0) << json;
    EXPECT_EQ(json.out, "[\n"
                        "  {\"id\": 1, \"name\": \"brood-00\", \"role\": \"sched\"},\n"
                        "  {\"id\": 2, \"name\": \"mira\", \"role\": \"worker\"},\n"
                        "  {\"id\": 3, \"name\": \"paintr\", \"role\": \"render\"}\n"
                        "]\n");
}
