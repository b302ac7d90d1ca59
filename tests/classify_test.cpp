/*
 * Checks plevo_classify through two callers, directly from C++ and through a wrapper compiled as
 * C, so that the table of names and the null checks run over both. The names pin down substring
 * matching, case sensitivity and the precedence of the rules, and failures must leave the outputs
 * alone.
 */
#include "plevo_classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The definition is compiled as C, so without C linkage here the linker would look for a mangled
// name.
extern "C" int classify_from_c(const char* name, const char** agent, const char** mode);

namespace {

using Classifier = int (*)(const char*, const char**, const char**);

struct Caller {
    const char* what;
    Classifier fn;
};
const Caller CALLERS[] = {{"C++", plevo_classify}, {"C", classify_from_c}};

// A sentinel compared by address with EXPECT_EQ, which shows that a failed call did not write to
// the output at all.
const char* const UNTOUCHED = "untouched";

// Names holding several keywords show that the rules' order decides, not the position in the name:
// both "camera-game" and "game-dialer" give gaming, and "camera-mms" gives mira, not paintr.
TEST(PlevoClassify, FirstMatchingRuleWins) {
    struct Case {
        const char* name;
        const char* agent; // null: no rule matches
        const char* mode;
    };
    const std::vector<Case> cases = {
        {"camera", "paintr", "phone"},
        {"dialer", "mira", "phone"},
        {"steam", "brood-00", "gaming"},
        {"game", "brood-00", "gaming"},
        {"xmmsx", "mira", "phone"},
        {"camera-game", "brood-00", "gaming"},
        {"dialer-camera", "mira", "phone"},
        {"camera-mms", "mira", "phone"},
        {"game-dialer", "brood-00", "gaming"},
        {"/usr/bin/steamwebhelper", "brood-00", "gaming"},
        {"Steam", nullptr, nullptr},
        {"GAME", nullptr, nullptr},
        {"Camera", nullptr, nullptr},
        {"dia ler", nullptr, nullptr},
        {"mm", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Caller& caller : CALLERS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(caller.what) + ": \"" + c.name + "\"");
            const char* agent = UNTOUCHED;
            const char* mode = UNTOUCHED;
            int rc = caller.fn(c.name, &agent, &mode);
            if (c.agent) {
                EXPECT_EQ(rc, 0);
                EXPECT_STREQ(agent, c.agent);
                EXPECT_STREQ(mode, c.mode);
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(agent, UNTOUCHED);
                EXPECT_EQ(mode, UNTOUCHED);
            }
        }
    }
}

TEST(PlevoClassify, SameRuleHandsOutSamePointers) {
    const char *agent1 = nullptr, *mode1 = nullptr, *agent2 = nullptr, *mode2 = nullptr;
    // ASSERT stops the test if a call fails; otherwise two pointers still null would compare equal
    // and pass.
    ASSERT_EQ(plevo_classify("camera", &agent1, &mode1), 0);
    ASSERT_EQ(classify_from_c("my-camera-app", &agent2, &mode2), 0);
    EXPECT_EQ(agent1, agent2);
    EXPECT_EQ(mode1, mode2);
}

// Each argument is null once on its own and then all together. "camera" matches a rule, so a
// classifier that filled one output before checking the other would fail the sentinel comparisons.
TEST(PlevoClassify, RefusesNullArguments) {
    for (const Caller& caller : CALLERS) {
        SCOPED_TRACE(caller.what);
        const char* agent = UNTOUCHED;
        const char* mode = UNTOUCHED;
        EXPECT_EQ(caller.fn(nullptr, &agent, &mode), -1);
        EXPECT_EQ(caller.fn("camera", nullptr, &mode), -1);
        EXPECT_EQ(caller.fn("camera", &agent, nullptr), -1);
        EXPECT_EQ(caller.fn(nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(agent, UNTOUCHED);
        EXPECT_EQ(mode, UNTOUCHED);
    }
}

} // namespace
