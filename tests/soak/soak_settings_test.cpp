// The soak's settings from the environment: each read in its whole range, which for the seed
// goes past 32 bits, also where long has only 32.

#include "soak_settings.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <variant>

namespace {
TEST(SoakSettings, SeedIsReadInItsWholeRangeOnEveryTarget) {
    struct Case {
        const char* text;
        std::optional<uint64_t> seed; // nullopt: refused as a usage error
    };
    const Case cases[] = {
        {"0", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483648},
        {"4294967296", 4294967296},
        {"1099511627776", 1099511627776}, // 2^40, the largest
        {"1099511627777", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"12x", std::nullopt},
    };
    char program[] = "quelvark-soak";
    char* argv[] = {program, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setenv("SOAK_SEED", c.text, 1);
        std::variant<soak::settings, soak::exit_code> got = soak::read_settings(1, argv);
        if (c.seed) {
            ASSERT_TRUE(std::holds_alternative<soak::settings>(got));
            EXPECT_EQ(std::get<soak::settings>(got).seed, *c.seed);
        } else {
            ASSERT_TRUE(std::holds_alternative<soak::exit_code>(got));
            EXPECT_EQ(std::get<soak::exit_code>(got), soak::exit_code::usage);
        }
    }
    unsetenv("SOAK_SEED");
}
} // namespace
