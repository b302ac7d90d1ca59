// The soak's settings: its options in getopt_long's forms, and the numbers of the environment,
// each read in its whole range, which for the seed goes past 32 bits, also where long has only
// 32.

#include "soak_settings.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {
// read_settings over `words` after the program's name.
soak::settings_read read_words(std::vector<std::string> words) {
    // getopt_long takes the first word as the program's name, so without this one a case's first
    // option would be skipped. It goes in before the pointers are taken, as the insertion can move
    // the strings.
    words.insert(words.begin(), "quelvark-soak");
    std::vector<char*> argv;
    // The pointers reach into `words`, this function's own copy. The settings keep paths as
    // std::string, so the result may outlive it.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return soak::read_settings(static_cast<int>(words.size()), argv.data());
}

// The expected 180 seconds and 10000 connections, or 75 and 3000 with --short, hold while
// SOAK_SECONDS and SOAK_CONNECTIONS are unset: a set one overrides both.
TEST(SoakSettings, OptionsAreReadInGetoptLongsForms) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> daemon; // nullopt: no run
        std::optional<std::string> simkernel;
        bool short_run;
        soak::exit_code code;
        const char* message_has; // for no run
    };
    // --help returns from inside the option loop, so a --short before it changes nothing. A final
    // --daemon lacks its value and is named in the message; --short=yes gives a value to an option
    // that takes none and is refused like an unknown one.
    const Case cases[] = {
        {{}, "quelvarkd", "quelvark-simkernel", false, soak::exit_code::pass, ""},
        {{"--daemon", "/opt/d"}, "/opt/d", "quelvark-simkernel", false, soak::exit_code::pass, ""},
        {{"--daemon=/opt/d"}, "/opt/d", "quelvark-simkernel", false, soak::exit_code::pass, ""},
        {{"--simkernel", "/opt/s", "--short"},
         "quelvarkd",
         "/opt/s",
         true,
         soak::exit_code::pass,
         ""},
        {{"--short", "--simkernel=/opt/s", "--daemon", "/opt/d"},
         "/opt/d",
         "/opt/s",
         true,
         soak::exit_code::pass,
         ""},
        {{"--help"}, std::nullopt, std::nullopt, false, soak::exit_code::pass, "usage:"},
        {{"--short", "--help"}, std::nullopt, std::nullopt, false, soak::exit_code::pass, "usage:"},
        {{"--bogus"}, std::nullopt, std::nullopt, false, soak::exit_code::usage, "'--bogus'"},
        {{"-x"}, std::nullopt, std::nullopt, false, soak::exit_code::usage, "usage:"},
        {{"--daemon"},
         std::nullopt,
         std::nullopt,
         false,
         soak::exit_code::usage,
         "--daemon needs a value"},
        {{"--short=yes"}, std::nullopt, std::nullopt, false, soak::exit_code::usage, "usage:"},
        {{"stray"}, std::nullopt, std::nullopt, false, soak::exit_code::usage, "'stray'"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& word : c.words)
            trace += word + " ";
        SCOPED_TRACE(trace);
        soak::settings_read got = read_words(c.words);
        EXPECT_EQ(got.code, c.code);
        // ASSERT rather than EXPECT, as the branch below dereferences `c.daemon` whenever there is
        // a run.
        ASSERT_EQ(got.run.has_value(), c.daemon.has_value()) << got.message;
        if (got.run) {
            EXPECT_EQ(got.run->daemon_path, *c.daemon);
            EXPECT_EQ(got.run->simkernel_path, *c.simkernel);
            EXPECT_EQ(got.run->short_run, c.short_run);
            EXPECT_EQ(got.run->seconds, c.short_run ? 75 : 180);
            EXPECT_EQ(got.run->connections, c.short_run ? 3000 : 10000);
            EXPECT_EQ(got.message, "");
        } else {
            EXPECT_NE(got.message.find(c.message_has), std::string::npos) << got.message;
            EXPECT_NE(got.message.find("usage: quelvark-soak"), std::string::npos) << got.message;
        }
    }
}

TEST(SoakSettings, SeedIsReadInItsWholeRangeOnEveryTarget) {
    struct Case {
        const char* text;
        std::optional<uint64_t> seed; // nullopt: refused as a usage error
    };
    // 2147483648 is one past a 32-bit long, and 4294967296 would become 0 if cut to 32 bits.
    // 1099511627777 is read and then fails the range check, while the twenty nines do not fit 64
    // bits and fail in the reading; both end in the same message.
    const Case cases[] = {
        {"0", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483648},
        {"4294967296", 4294967296},
        {"1099511627776", 1099511627776}, // 2^40, the largest
        {"1099511627777", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"12x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setenv("SOAK_SEED", c.text, 1);
        soak::settings_read got = read_words({});
        if (c.seed) {
            ASSERT_TRUE(got.run.has_value()) << got.message;
            EXPECT_EQ(got.run->seed, *c.seed);
        } else {
            EXPECT_FALSE(got.run.has_value());
            EXPECT_EQ(got.code, soak::exit_code::usage);
            EXPECT_NE(got.message.find("SOAK_SEED must be a number from 0 to 1099511627776"),
                      std::string::npos)
                << got.message;
        }
    }
    unsetenv("SOAK_SEED");
}

// Each number read whole and within its range; empty is as unset, the default.
TEST(SoakSettings, NumbersAreWholeAndWithinTheirRanges) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<long> value; // nullopt: refused as a usage error
    };
    // The ends of a range are paired with the first number outside it, as 30 with 29 and 86400
    // with 86401. "4 " is refused for its trailing blank, though 4 alone is in range.
    const Case cases[] = {
        {"SOAK_SECONDS", "30", 30},
        {"SOAK_SECONDS", "86400", 86400},
        {"SOAK_SECONDS", "86401", std::nullopt},
        {"SOAK_SECONDS", "29", std::nullopt},
        {"SOAK_SECONDS", "", 180},
        {"SOAK_SECONDS", "12x", std::nullopt},
        {"SOAK_SECONDS", "-1", std::nullopt},
        {"SOAK_CONNECTIONS", "100000000", 100'000'000},
        {"SOAK_CONNECTIONS", "100000001", std::nullopt},
        {"SOAK_CONNECTIONS", "", 10000},
        {"SOAK_WORKERS", "1", 1},
        {"SOAK_WORKERS", std::to_string(soak::MAX_WORKERS), soak::MAX_WORKERS},
        {"SOAK_WORKERS", "0", std::nullopt},
        {"SOAK_WORKERS", "", 6},
        {"SOAK_WORKERS", "4 ", std::nullopt},
        {"SOAK_RSS_SLACK_KB", "0", 0},
        {"SOAK_RSS_SLACK_KB", "1048576", 1 << 20},
        {"SOAK_RSS_SLACK_KB", "1048577", std::nullopt},
        {"SOAK_RSS_SLACK_KB", "-1", std::nullopt},
        {"SOAK_RSS_SLACK_KB", "12x", std::nullopt},
        {"SOAK_RSS_SLACK_KB", "", 16},
    };
    // The return type is spelled out because the fields are int and long, which would not deduce
    // to one type. SOAK_RSS_SLACK_KB is the fall-through: a case for a further variable needs its
    // own branch here, or its value is compared with the slack.
    auto value_of = [](const char* name, const soak::settings& s) -> long {
        std::string n = name;
        if (n == "SOAK_SECONDS") return s.seconds;
        if (n == "SOAK_CONNECTIONS") return s.connections;
        if (n == "SOAK_WORKERS") return s.workers;
        return s.rss_slack_kb;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        setenv(c.name, c.text.c_str(), 1);
        soak::settings_read got = read_words({});
        if (c.value) {
            ASSERT_TRUE(got.run.has_value()) << got.message;
            EXPECT_EQ(value_of(c.name, *got.run), *c.value);
        } else {
            EXPECT_FALSE(got.run.has_value());
            EXPECT_EQ(got.code, soak::exit_code::usage);
            EXPECT_NE(got.message.find(std::string(c.name) + " must be a number from"),
                      std::string::npos)
                << got.message;
        }
        // Unset before the next case, which may set another variable: a SOAK_SECONDS of -1 left
        // behind would have the valid SOAK_CONNECTIONS of 100000000 refused too.
        unsetenv(c.name);
    }
}
} // namespace
