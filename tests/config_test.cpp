#include "config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

class SettleConfig : public testing::Test {
  protected:
    void SetUp() override {
        saved_proc_env_ = env_value("QUELVARK_PROC");
        saved_sock_env_ = env_value("QUELVARK_SOCK");
    }
    void TearDown() override {
        set_env("QUELVARK_PROC", saved_proc_env_);
        set_env("QUELVARK_SOCK", saved_sock_env_);
    }

  private:
    std::optional<std::string> saved_proc_env_, saved_sock_env_;
};

TEST_F(SettleConfig, EnvironmentThenCommandLine) {
    using std::nullopt;
    struct Case {
        const char* what;
        std::optional<std::string> env_proc, env_sock;
        std::vector<std::string> args;
        std::string proc, sock;
    };
    const std::string dproc = DEFAULT_PROC_BASE, dsock = DEFAULT_SOCK_PATH;
    const std::vector<Case> cases = {
        {"defaults", nullopt, nullopt, {}, "/proc/quelvark", "/dev/socket/quelvark"},
        {"environment", "/e/proc", "/e/sock", {}, "/e/proc", "/e/sock"},
        {"empty environment values kept", "", "", {}, "", ""},
        {"command line",
         nullopt,
         nullopt,
         {"--proc=/c/proc", "--sock=/c/sock"},
         "/c/proc",
         "/c/sock"},
        {"command line over environment",
         "/e/proc",
         "/e/sock",
         {"--sock=/c/sock", "--proc=/c/proc"},
         "/c/proc",
         "/c/sock"},
        {"one option over environment",
         "/e/proc",
         "/e/sock",
         {"--sock=/c/sock"},
         "/e/proc",
         "/c/sock"},
        {"later option wins",
         nullopt,
         nullopt,
         {"--proc=/a", "--sock=/x", "--proc=/b", "--sock=/y"},
         "/b",
         "/y"},
        {"empty option value kept", "/e/proc", nullopt, {"--proc="}, "", dsock},
        {"options of other forms ignored",
         "/e/proc",
         nullopt,
         {"--proc", "--sock", "--PROC=/x", "--Sock=/x", "-proc=/x", "proc=/x", "--proc =/x",
          "x--proc=/x", "", "--proc/x", "--sockets=/x"},
         "/e/proc",
         dsock},
        {"other arguments around options",
         nullopt,
         nullopt,
         {"-v", "--proc=/p", "serve", "--sock=/s", "--"},
         "/p",
         "/s"},
        {"value may hold another option",
         nullopt,
         nullopt,
         {"--proc=--sock=/s"},
         "--sock=/s",
         dsock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_env("QUELVARK_PROC", c.env_proc);
        set_env("QUELVARK_SOCK", c.env_sock);
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (std::string& arg : storage)
            argv.push_back(arg.data());
        daemon_config config = settle_config(argv);
        EXPECT_STREQ(config.proc_base, c.proc.c_str());
        EXPECT_STREQ(config.sock_path, c.sock.c_str());
    }
}

} // namespace
