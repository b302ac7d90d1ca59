// quelvarkctl through the real daemon on the simulated kernel module: what the client asks for
// is what the module receives.

#include "ctl_harness.h"
#include "simkernel_harness.h"

#include <string>
#include <vector>

namespace {
using strings = std::vector<std::string>;

class CtlOnSimkernel : public SimkernelTest {
  protected:
    void SetUp() override {
        SimkernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_daemon();
    }

    ctl_result ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--sock=" + sock_path};
        all.insert(all.end(), args.begin(), args.end());
        return ctl_process(dir + "/ctl" + std::to_string(++runs_), all, {}, "").finish();
    }

  private:
    int runs_ = 0;
};
} // namespace

TEST_F(CtlOnSimkernel, RunTagsAndUntagsTheChildInTheModulesJournal) {
    // The program prints its own pid (the shell execs in the child quelvarkctl forked).
    ctl_result run = ctl({"run", "mira", "--", "/bin/sh", "-c", "echo $$; exit 7"});
    ASSERT_EQ(run.status, 7) << run;
    std::string pid = run.out.substr(0, run.out.find('\n'));
    ASSERT_FALSE(pid.empty()) << run;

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
    std::optional<json_value> parsed = parse_json(agents.out);
    ASSERT_TRUE(parsed && parsed->kind == json_value::array) << agents;
    ASSERT_EQ(parsed->items.size(), 3u) << agents;
    EXPECT_EQ(parsed->items[1].members.at("name").s, "mira");
    EXPECT_EQ(parsed->items[1].members.at("id").n, 2);
}
