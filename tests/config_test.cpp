/*
 * Checks how settle_config turns environment variables and argument words into a daemon_config,
 * and how check_arguments and check_settings refuse a bad argument. The tests run tables of cases
 * through one fixture, which keeps the argument text alive and restores the environment
 * afterwards. A case sets the variables it depends on before it calls settle, and reads the config
 * before the next call replaces the text behind it.
 */
#include "config.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Tells an unset variable (nullopt) from one set to the empty string, which the cases treat
// differently. The value is copied because a later setenv or unsetenv may invalidate getenv's
// pointer.
std::optional<std::string> env_value(const char* name) {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const char* name, const std::optional<std::string>& value) {
    // The last argument of setenv, 1, makes it replace a value already there; nullopt removes the
    // variable instead of leaving it empty.
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// GoogleTest makes a new fixture object for each test, so saved_ starts empty and its entries line
// up with VARIABLES by index.
class SettleConfig : public testing::Test {
  protected:
    // Saves the values but clears none: a variable keeps what the test run was started with until
    // a case sets it, so a case must set each variable that its expectations depend on.
    void SetUp() override {
        for (const char* name : VARIABLES)
            saved_.push_back(env_value(name));
    }
    void TearDown() override {
        // Variables that were unset before the test are unset again, so nothing leaks into the
        // next test in this process.
        for (size_t i = 0; i < VARIABLES.size(); ++i)
            set_env(VARIABLES[i], saved_[i]);
    }

    // The config points into the arguments, which are kept until the next call.
    daemon_config settle(std::vector<std::string> args) {
        // Replaces the text of the previous call, so a config from an earlier settle must not be
        // read after this.
        args_ = std::move(args);
        std::vector<char*> argv;
        // These pointers stay good after the return because args_ is not changed again before the
        // next call. No program name goes in front: settle_config is given only the words that
        // follow it.
        for (std::string& arg : args_)
            argv.push_back(arg.data());
        // The pointer array ends with this call, while the characters it points to stay in args_.
        return settle_config(argv);
    }

  private:
    // Holds each variable that a test here changes. One that a new test sets must be added, or its
    // value would outlast that test.
    static constexpr std::array<const char*, 5> VARIABLES = {
        "QUELVARK_PROC", "QUELVARK_SOCK", "QUELVARK_POLICY", "QUELVARK_ADMIN_GROUP",
        "RUNTIME_DIRECTORY"};
    // One entry per name in VARIABLES, in the same order; nullopt where the variable was unset.
    std::vector<std::optional<std::string>> saved_;
    std::vector<std::string> args_;
};

// An option beats the variable, which beats the default, for each setting on its own: with both
// variables set and only "--sock=/c/sock" given, proc stays "/e/proc" and sock becomes "/c/sock".
TEST_F(SettleConfig, EnvironmentThenCommandLine) {
    using std::nullopt;
    struct Case {
        const char* what;
        std::optional<std::string> env_proc, env_sock;
        std::vector<std::string> args;
        std::string proc, sock;
    };
    const std::string dproc = DEFAULT_PROC_BASE, dsock = DEFAULT_SOCK_PATH;
    // A value is all that follows the option's first "=", so "--proc=--sock=/s" sets proc to
    // "--sock=/s" and leaves sock at its default. An empty value counts as given and does not fall
    // back. The word starting with byte 0xff checks that only a leading dash makes a word an
    // option.
    const std::vector<Case> cases = {
        {"defaults", nullopt, nullopt, {}, "/proc/quelvark", dsock},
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
        {"words that do not begin with a dash ignored",
         "/e/proc",
         nullopt,
         {"proc=/x", "x--proc=/x", "", "sock=/x", "\xff--sock=/x"},
         "/e/proc",
         dsock},
        {"other words around options",
         nullopt,
         nullopt,
         {"serve", "--proc=/p", "now", "--sock=/s", "x"},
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
        // Both variables are set or unset for each case, so none inherits a value from the case
        // before.
        set_env("QUELVARK_PROC", c.env_proc);
        set_env("QUELVARK_SOCK", c.env_sock);
        daemon_config config = settle(c.args);
        // EXPECT_STREQ compares the text and tells a null pointer from "", so the cases with empty
        // values also show that the pointer is set.
        EXPECT_STREQ(config.proc_base, c.proc.c_str());
        EXPECT_STREQ(config.sock_path, c.sock.c_str());
        EXPECT_EQ(config.request, startup_request::serve);
    }
}

// The state directory: --state-dir, else the first of systemd's RUNTIME_DIRECTORY paths; none
// by default, so that nothing is written.
TEST_F(SettleConfig, StateDirectory) {
    using std::nullopt;
    struct Case {
        const char* what;
        std::optional<std::string> runtime_directory;
        std::vector<std::string> args;
        std::string state_dir;
    };
    // Only the variable is cut at its first colon: "/run/quelvark:/run/other" gives
    // "/run/quelvark", and ":/run/other" gives an empty directory rather than the second path. The
    // option's value is taken whole, so "/a:/b" stays one path.
    const std::vector<Case> cases = {
        {"none", nullopt, {}, ""},
        {"runtime directory", "/run/quelvark", {}, "/run/quelvark"},
        {"the first of several", "/run/quelvark:/run/other", {}, "/run/quelvark"},
        {"an empty first", ":/run/other", {}, ""},
        {"option", nullopt, {"--state-dir=/s"}, "/s"},
        {"option over environment", "/run/quelvark", {"--state-dir=/s"}, "/s"},
        {"option keeps its colons", nullopt, {"--state-dir=/a:/b"}, "/a:/b"},
        {"later option wins", nullopt, {"--state-dir=/a", "--state-dir=/b"}, "/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_env("RUNTIME_DIRECTORY", c.runtime_directory);
        daemon_config config = settle(c.args);
        EXPECT_EQ(config.state_dir, c.state_dir);
        EXPECT_EQ(config.bad_option, nullptr);
    }
    // Without "=" the word is no option, even though its name is right, and it is kept as the bad
    // one.
    EXPECT_STREQ(settle({"--state-dir"}).bad_option, "--state-dir");
}

// The policy and the admin group follow the same precedence as the paths; an unknown policy
// from the environment is kept by name for the refusal, and a later known one replaces it. An
// argument that looks like an access option but is not exactly one is kept as the first bad
// option, which stops the start, as every other argument that begins with a dash and is none.
TEST_F(SettleConfig, AccessSettings) {
    using std::nullopt;
    // env_policy and env_group go into the environment, and the fields from policy on are what
    // settle_config should yield. bad comes last with a default, so cases without a bad argument
    // can leave it out.
    struct Case {
        const char* what;
        std::optional<std::string> env_policy, env_group;
        std::vector<std::string> args;
        access_policy policy;
        bool known;
        std::string policy_name;
        std::optional<std::string> group;
        std::optional<std::string> bad = nullopt;
    };
    const auto open = access_policy::open, owner = access_policy::owner;
    // Where an unknown policy comes from decides how it shows. "ownerx" from the environment gives
    // known false and the name "ownerx"; "--policy=ownerx" becomes the bad option, while the
    // policy stays open and known. A bad option does not undo a good one before it:
    // "--policy=owner" followed by "--policy=all" leaves owner in force with "--policy=all"
    // reported.
    const std::vector<Case> cases = {
        {"defaults", nullopt, nullopt, {}, open, true, "open", nullopt},
        {"environment", "owner", "wheel", {}, owner, true, "owner", "wheel"},
        {"command line over environment",
         "owner",
         "wheel",
         {"--policy=open", "--admin-group=staff"},
         open,
         true,
         "open",
         "staff"},
        {"unknown policy from the environment",
         "Owner",
         nullopt,
         {},
         open,
         false,
         "Owner",
         nullopt},
        {"empty policy", "", nullopt, {}, open, false, "", nullopt},
        {"a policy's name with more after it",
         "ownerx",
         nullopt,
         {},
         open,
         false,
         "ownerx",
         nullopt},
        {"open's name with more after it", "openly", nullopt, {}, open, false, "openly", nullopt},
        {"a policy's name with more after it on the command line",
         nullopt,
         nullopt,
         {"--policy=ownerx"},
         open,
         true,
         "open",
         nullopt,
         "--policy=ownerx"},
        {"unknown policy replaced",
         "closed",
         nullopt,
         {"--policy=owner"},
         owner,
         true,
         "owner",
         nullopt},
        {"empty group kept", nullopt, "", {}, open, true, "open", ""},
        {"unknown policy on the command line",
         nullopt,
         nullopt,
         {"--policy=Owner"},
         open,
         true,
         "open",
         nullopt,
         "--policy=Owner"},
        {"known policy, then an unknown one",
         nullopt,
         nullopt,
         {"--policy=owner", "--policy=all"},
         owner,
         true,
         "owner",
         nullopt,
         "--policy=all"},
        {"value as the next word",
         nullopt,
         nullopt,
         {"--policy", "owner"},
         open,
         true,
         "open",
         nullopt,
         "--policy"},
        {"one dash",
         nullopt,
         nullopt,
         {"-policy=owner"},
         open,
         true,
         "open",
         nullopt,
         "-policy=owner"},
        {"other letter case",
         nullopt,
         nullopt,
         {"--Policy=owner"},
         open,
         true,
         "open",
         nullopt,
         "--Policy=owner"},
        {"upper case",
         nullopt,
         nullopt,
         {"--POLICY=owner"},
         open,
         true,
         "open",
         nullopt,
         "--POLICY=owner"},
        {"a longer word",
         nullopt,
         nullopt,
         {"--policy-file=x"},
         open,
         true,
         "open",
         nullopt,
         "--policy-file=x"},
        {"group without a value",
         nullopt,
         nullopt,
         {"--admin-group", "wheel"},
         open,
         true,
         "open",
         nullopt,
         "--admin-group"},
        {"group with one dash",
         nullopt,
         nullopt,
         {"-Admin-Group=wheel"},
         open,
         true,
         "open",
         nullopt,
         "-Admin-Group=wheel"},
        {"the first bad one is kept",
         nullopt,
         nullopt,
         {"--policy=no", "-policy=owner"},
         open,
         true,
         "open",
         nullopt,
         "--policy=no"},
        {"a misspelt access option is bad too",
         nullopt,
         nullopt,
         {"--polcy=owner", "--admin_group=x", "policy=owner", "---policy=owner"},
         open,
         true,
         "open",
         nullopt,
         "--polcy=owner"},
        {"words without a dash are ignored",
         nullopt,
         nullopt,
         {"policy=owner", "admin-group=x"},
         open,
         true,
         "open",
         nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_env("QUELVARK_POLICY", c.env_policy);
        set_env("QUELVARK_ADMIN_GROUP", c.env_group);
        daemon_config config = settle(c.args);
        // With an unknown name the policy value is not checked; the `open` in those rows only
        // fills the field.
        if (c.known) {
            EXPECT_EQ(config.policy, c.policy);
        }
        EXPECT_EQ(config.policy_known, c.known);
        EXPECT_STREQ(config.policy_name, c.policy_name.c_str());
        // A null admin_group means that none was given, which must differ from an empty one. The
        // test for null also comes first because a std::string cannot be built from a null
        // pointer.
        EXPECT_EQ(config.admin_group ? std::optional<std::string>(config.admin_group) : nullopt,
                  c.group);
        // Compares the whole argument as it was typed, not just the option's name.
        EXPECT_EQ(config.bad_option ? std::optional<std::string>(config.bad_option) : nullopt,
                  c.bad);
    }
}

// --help (or -h) and --version are asked for by those exact words, anywhere; the first one wins.
TEST_F(SettleConfig, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        startup_request request;
    };
    // Order decides between the two requests, not their kind: "--version" before "--help" gives
    // version, and the reverse gives help. Other options may stand before them, and the same words
    // without dashes ask for nothing, so the daemon serves.
    const std::vector<Case> cases = {
        {{"--help"}, startup_request::help},
        {{"--proc=/p", "--version"}, startup_request::version},
        {{"--version", "--help"}, startup_request::version},
        {{"--help", "--version"}, startup_request::help},
        {{"-h"}, startup_request::help},
        {{"--version", "-h"}, startup_request::version},
        {{"help", "version", "h"}, startup_request::serve},
    };
    for (const Case& c : cases) {
        // These cases have no description, so the printed argument list names the one that failed.
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(settle(c.args).request, c.request);
    }
}

// Every argument that begins with a dash and is not exactly an option stops the start, before
// --help or --version is answered: one line naming the first such argument, which for a
// would-be access option is the access options' own refusal.
TEST_F(SettleConfig, ArgumentsThatBeginWithADashMustBeOptions) {
    // refusal is a printf format from log_event, filled with first_bad to make the expected log
    // line.
    struct Case {
        std::vector<std::string> args;
        std::string first_bad;
        const char* refusal;
    };
    // The refusal depends on the first bad word alone. "--Policy=owner" resembles an access option
    // apart from letter case and gets BAD_OPTION, while the misspelt "--polcy=owner" gets
    // UNKNOWN_OPTION. In the row with "--help" and "-x" the help request does not save the start.
    const std::vector<Case> cases = {
        {{"--polcy=owner"}, "--polcy=owner", log_event::UNKNOWN_OPTION},
        {{"--sock", "/run/q.sock"}, "--sock", log_event::UNKNOWN_OPTION},
        {{"--PROC=/x"}, "--PROC=/x", log_event::UNKNOWN_OPTION},
        {{"--proc"}, "--proc", log_event::UNKNOWN_OPTION},
        {{"--proc =/x"}, "--proc =/x", log_event::UNKNOWN_OPTION},
        {{"--sockets=/x"}, "--sockets=/x", log_event::UNKNOWN_OPTION},
        {{"-proc=/x"}, "-proc=/x", log_event::UNKNOWN_OPTION},
        {{"--Help"}, "--Help", log_event::UNKNOWN_OPTION},
        {{"--help=1"}, "--help=1", log_event::UNKNOWN_OPTION},
        {{"--versions"}, "--versions", log_event::UNKNOWN_OPTION},
        {{"-v"}, "-v", log_event::UNKNOWN_OPTION},
        {{"-"}, "-", log_event::UNKNOWN_OPTION},
        {{"--"}, "--", log_event::UNKNOWN_OPTION},
        {{"--help", "-x"}, "-x", log_event::UNKNOWN_OPTION},
        {{"--proc=/p", "-x", "--policy owner"}, "-x", log_event::UNKNOWN_OPTION},
        {{"--Policy=owner", "--polcy=open"}, "--Policy=owner", log_event::BAD_OPTION},
        {{"word", "--policy", "owner"}, "--policy", log_event::BAD_OPTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        daemon_config config = settle(c.args);
        // ASSERT rather than EXPECT, because the next line builds a string from this pointer and
        // must not run on null.
        ASSERT_NE(config.bad_option, nullptr);
        EXPECT_EQ(std::string(config.bad_option), c.first_bad);
        // Declared before the capture that is built on it, so the log is destroyed after the
        // capture.
        daemon_log log;
        log_capture err(log);
        // Each check must refuse the bad argument by itself, whether or not the other has run.
        EXPECT_FALSE(check_arguments(config, log));
        EXPECT_FALSE(check_settings(config, log));
        std::string once = std::string(err.finish());
        char line[256];
        snprintf(line, sizeof line, c.refusal, c.first_bad.c_str());
        // The captured text holds the same line twice, one from each check, and nothing else.
        EXPECT_EQ(once, std::string(line) + line);
    }
    // A fresh log and capture, so that the refusals above cannot appear in the output compared
    // below.
    daemon_log log;
    log_capture err(log);
    // Mixes a path option, a word without a dash and all three request words: none of them is a
    // bad argument, even with several requests at once.
    daemon_config good = settle({"--proc=/p", "-h", "word", "--version", "--help"});
    EXPECT_TRUE(check_arguments(good, log));
    // Accepted arguments must leave the log empty, not merely return true.
    EXPECT_EQ(err.finish(), "");
}

} // namespace
