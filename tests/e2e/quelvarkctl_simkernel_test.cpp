// quelvarkctl through the real daemon on the simulated kernel module: what the client asks for
// is what the module receives.

#include "ctl_harness.h"
#include "simkernel_harness.h"

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace {
using strings = std::vector<std::string>;

// Fixture that puts the real daemon between quelvarkctl and the simulated module. Tests act
// through ctl() or a raw client, then compare the result with what the module itself recorded.
class CtlOnSimkernel : public SimkernelTest {
  protected:
    void SetUp() override {
        SimkernelTest::SetUp();
        // A skip or a fatal assertion in the base SetUp returns from that function alone, so
        // control still arrives here; without this check the daemon would be started on a setup
        // that never completed.
        if (IsSkipped() || HasFatalFailure()) return;
        start_daemon();
    }

    ctl_result ctl(const std::vector<std::string>& args, std::string_view input = "") {
        // The socket option goes ahead of the subcommand, so that arguments such as those of `run
        // ... -- program` cannot take it for their own.
        std::vector<std::string> all{"--sock=" + sock_path};
        all.insert(all.end(), args.begin(), args.end());
        // The counter gives every run in a test its own path (ctl1, ctl2, ...), so a later run
        // does not share one with an earlier run.
        return ctl_process(dir + "/ctl" + std::to_string(++runs_), all, {}, input).finish();
    }

    // The daemon's whole reply to PENDING, on a connection of its own.
    std::string pending_reply() {
        client c(sock_path);
        c.send(std::string(PENDING_REQUEST) + "\n");
        // Ending the write side makes the daemon close the connection once it has replied, which
        // is what lets read_to_end finish. If it does not finish, the fallback text takes the
        // reply's place and fails the caller's checks.
        c.shut_write();
        return c.read_to_end().value_or("(the daemon kept the connection open)");
    }

  private:
    int runs_ = 0;
};

// The ages and actions of a PENDING reply's lines "<seconds> <action>", in order; a reply or a
// line of another shape fails the test.
struct listed_action {
    long long seconds;
    std::string action;
};
// Failures here are non-fatal, since a function that returns a value cannot use ASSERT. A
// malformed line is reported and left out, so callers check the size before they index. "OK\n3
// MODE gaming\nEND\n" gives one entry: 3 and "MODE gaming".
std::vector<listed_action> listed(const std::string& reply) {
    std::vector<listed_action> actions;
    std::vector<std::string> lines = lines_of(reply);
    EXPECT_TRUE(reply.ends_with('\n') && lines.size() >= 2 && lines.front() == "OK" &&
                lines.back() == "END")
        << reply;
    // Skips the OK and END lines. Adding to i, rather than subtracting from the unsigned size,
    // keeps the loop from running on an empty reply.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t blank = line.find(' ');
        // Everything before the first blank must be digits, which also keeps stoll from throwing
        // on a non-number. The npos test matters for a line like "123", where both searches return
        // npos and would compare equal.
        bool digits =
            blank > 0 && blank != line.npos && line.find_first_not_of("0123456789") == blank;
        EXPECT_TRUE(digits) << line;
        if (digits) actions.push_back({std::stoll(line.substr(0, blank)), line.substr(blank + 1)});
    }
    return actions;
}
} // namespace

TEST_F(CtlOnSimkernel, RunTagsAndUntagsTheChildInTheModulesJournal) {
    // The program prints its own pid (the shell execs in the child quelvarkctl forked).
    ctl_result run = ctl({"run", "mira", "--", "/bin/sh", "-c", "echo $$; exit 7"});
    ASSERT_EQ(run.status, 7) << run;
    std::string pid = run.out.substr(0, run.out.find('\n'));
    ASSERT_FALSE(pid.empty()) << run;

    // The number after "ok" is the length of the text written: for pid 1234, "1234 2" is 6 and
    // "1234" is 4. Comparing the whole journal also rules out extra writes.
    EXPECT_EQ(journal(), (strings{"tag \"" + pid + " 2\" -> ok " + std::to_string(pid.size() + 2),
                                  "untag \"" + pid + "\" -> ok " + std::to_string(pid.size())}));
    strings st = state();
    EXPECT_EQ(std::find(st.begin(), st.end(), "tag " + pid + " 2"), st.end())
        << "the tag must be gone once the program has ended";
}

TEST_F(CtlOnSimkernel, StatusAndAgentsShowTheModulesOwnText) {
    ctl_result status = ctl({"status"});
    ASSERT_EQ(status.status, 0) << status;
    EXPECT_EQ(status.out, status_text()) << status;

    ctl_result agents = ctl({"agents", "--json"});
    ASSERT_EQ(agents.status, 0) << agents;
    // With exceptions off, bad JSON yields a discarded value, which fails the is_array check with
    // the output printed.
    const nlohmann::json parsed = nlohmann::json::parse(agents.out, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << agents;
    ASSERT_EQ(parsed.size(), 3u) << agents;
    EXPECT_EQ(parsed[1].value("name", ""), "mira");
    ASSERT_TRUE(parsed[1].contains("id") && parsed[1]["id"].is_number_integer()) << agents;
    EXPECT_EQ(parsed[1]["id"].get<long long>(), 2);
}

// While the module is away the daemon lists what it queued, oldest first, with the seconds each
// has waited, to a client's PENDING and through quelvarkctl pending; STATUS points there. Once
// the module is back and the queue replayed, nothing is listed.
TEST_F(CtlOnSimkernel, PendingListsTheQueuedActionsUntilTheyAreReplayed) {
    child_process living;
    ASSERT_EQ(living.start(sleeping_child()), 0);
    const strings queued{"MODE gaming", "TAG " + std::to_string(living.pid()) + " mira",
                         "UNTAG 2147480700"};
    ASSERT_EQ(control("UNLOAD"), "OK unloaded");
    for (const std::string& request : queued) {
        ASSERT_EQ(ask(request), "OK queued (split-brain)") << request;
        // The first waits a whole second longer than the others.
        if (request == queued.front()) std::this_thread::sleep_for(1100ms);
    }

    std::vector<listed_action> listing = listed(pending_reply());
    ASSERT_EQ(listing.size(), queued.size());
    for (size_t i = 0; i < listing.size(); ++i)
        EXPECT_EQ(listing[i].action, queued[i]);
    // Strictly greater because of the pause after the first request; the other two were queued
    // without one, so their whole seconds may be equal.
    EXPECT_GT(listing[0].seconds, listing[1].seconds);
    EXPECT_GE(listing[1].seconds, listing[2].seconds);
    EXPECT_GE(listing[2].seconds, 0);

    ctl_result table = ctl({"pending"});
    ASSERT_EQ(table.status, 0) << table;
    EXPECT_EQ(table.err, "");
    strings rows = lines_of(table.out);
    ASSERT_EQ(rows.size(), queued.size() + 1) << table;
    EXPECT_TRUE(rows[0].starts_with("WAITED ") && rows[0].ends_with(" ACTION")) << rows[0];
    const size_t action_column = rows[0].find("ACTION");
    for (size_t i = 0; i < queued.size(); ++i) {
        const std::string& row = rows[i + 1];
        std::string waited = row.substr(0, row.find(' '));
        // Digits and then one final "s": in "12s" the first non-digit is at index 2, the last
        // position.
        EXPECT_TRUE(waited.size() > 1 && waited.ends_with('s') &&
                    waited.find_first_not_of("0123456789") == waited.size() - 1)
            << row;
        EXPECT_EQ(row.find_first_not_of(' ', waited.size()), action_column) << row;
        // Clamping the start keeps substr from throwing on a row shorter than the header's column;
        // such a row fails the comparison instead.
        EXPECT_EQ(row.substr(std::min(action_column, row.size())), queued[i]);
    }

    ctl_result json = ctl({"pending", "--json"});
    ASSERT_EQ(json.status, 0) << json;
    const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << json;
    ASSERT_EQ(parsed.size(), queued.size()) << json;
    for (size_t i = 0; i < queued.size(); ++i) {
        const nlohmann::json& item = parsed[i];
        ASSERT_TRUE(item.is_object() && item.size() == 2u) << json;
        ASSERT_TRUE(item.contains("action") && item["action"].is_string()) << json;
        EXPECT_EQ(item["action"].get<std::string>(), queued[i]);
        ASSERT_TRUE(item.contains("seconds") && item["seconds"].is_number_integer()) << json;
        // This listing was taken after the raw one, so an age may have grown but not shrunk.
        EXPECT_GE(item["seconds"].get<long long>(), listing[i].seconds);
    }

    ctl_result sent = ctl({"send"}, "PENDING\nPING\n");
    ASSERT_EQ(sent.status, 0) << sent;
    ASSERT_TRUE(sent.out.ends_with("END\nPONG\n")) << sent;
    // Cuts off the five bytes of "PONG\n", leaving the PENDING reply with END as its last line, as
    // listed() expects.
    std::vector<listed_action> sent_listing = listed(sent.out.substr(0, sent.out.size() - 5));
    ASSERT_EQ(sent_listing.size(), queued.size()) << sent;
    for (size_t i = 0; i < queued.size(); ++i)
        EXPECT_EQ(sent_listing[i].action, queued[i]);

    ctl_result status = ctl({"status"});
    EXPECT_EQ(status.status, 1) << status;
    EXPECT_EQ(status.err, "quelvarkctl: ERR kernel unreachable (split-brain, 3 queued)\n"
                          "quelvarkctl: note: 3 actions wait for the kernel; 'quelvarkctl "
                          "pending' lists them\n");

    ASSERT_EQ(control("LOAD"), "OK loaded");
    // The UNTAG was queued last, so its replay is the one to wait for before expecting an empty
    // list.
    ASSERT_TRUE(daemon.wait_for_message(event_text(log_event::REPLAYED, "UNTAG 2147480700"), 15s))
        << log();
    EXPECT_EQ(pending_reply(), "OK\nEND\n");
    EXPECT_EQ(ctl({"pending"}).out, "No actions are queued for the kernel.\n");
    EXPECT_EQ(ctl({"pending", "--json"}).out, "[]\n");
}
