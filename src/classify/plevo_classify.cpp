#include "plevo_classify.h"

#include "wire_protocol.h"

#include <array>
#include <cstring>

namespace {
struct plevo_rule {
    const char* pattern;
    const char* agent_name;
    const char* mode_name;
};

// The mode names are the protocol's own literals, NUL-terminated, and live as long as the
// process.
constexpr const char* GAMING = GAMING_MODE.data();
constexpr const char* PHONE = PHONE_MODE.data();

// Order matters: a name that holds "game" and "camera" is a game.
constexpr std::array<plevo_rule, 5> plevo_rules{{
    {"steam", "brood-00", GAMING},
    {"game", "brood-00", GAMING},
    {"dialer", "mira", PHONE},
    {"mms", "mira", PHONE},
    {"camera", "paintr", PHONE},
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
