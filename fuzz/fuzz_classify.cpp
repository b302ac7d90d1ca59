// plevo_classify on arbitrary process names (the input up to its first NUL byte).
//
// Checks beyond the sanitizers: a match gives one of the table's agent and mode names (the
// same pointers every time), a miss leaves both outputs untouched, and a null argument is
// refused.

#include "fuzz_support.h"
#include "plevo_classify.h"
#include "wire_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
bool is_one_of(const char* got, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (got != nullptr && strcmp(got, name) == 0) return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size); // c_str() ends at a NUL byte
    const char sentinel[] = "untouched";
    const char* agent = sentinel;
    const char* mode = sentinel;
    int result = plevo_classify(name.c_str(), &agent, &mode);
    if (result == 0) {
        if (!is_one_of(agent, {"brood-00", "mira", "paintr"})) fail("an unknown agent name");
        if (!is_mode_name(mode)) fail("an unknown mode name");
        const char* agent_again = nullptr;
        const char* mode_again = nullptr;
        if (plevo_classify(name.c_str(), &agent_again, &mode_again) != 0 || agent_again != agent ||
            mode_again != mode)
            fail("the same name classified differently");
    } else if (result == -1) {
        if (agent != sentinel || mode != sentinel) fail("a miss changed an output");
    } else {
        fail("a result other than 0 or -1");
    }
    if (plevo_classify(nullptr, &agent, &mode) != -1 ||
        plevo_classify(name.c_str(), nullptr, &mode) != -1 ||
        plevo_classify(name.c_str(), &agent, nullptr) != -1)
        fail("a null argument was not refused");
    return 0;
}
