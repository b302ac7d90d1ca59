#include "plevo_classify.h"

#include <array>
#include <cstring>

namespace {
struct plevo_rule {
    const char* pattern;
    const char* agent_name;
    const char* mode_name;
};

// Order matters: a name that holds "game" and "camera" is a game.
constexpr std::array<plevo_rule, 5> plevo_rules{{
    {"steam", "brood-00", "gaming"},
    {"game", "brood-00", "gaming"},
    {"dialer", "mira", "phone"},
    {"mms", "mira", "phone"},
    {"camera", "paintr", "phone"},
}};
} // namespace

extern "C" int plevo_classify(const char* process_name, const char** agent_name,
                              const char** mode_name) {
    if (process_name == nullptr || agent_name == nullptr || mode_name == nullptr) return -1;
    for (const plevo_rule& rule : plevo_rules) {
        if (strstr(process_name, rule.pattern) != nullptr) {
            *agent_name = rule.agent_name;
            *mode_name = rule.mode_name;
            return 0;
        }
    }
    return -1;
}
