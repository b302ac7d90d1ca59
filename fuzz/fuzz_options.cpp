// The daemon's option reader on arbitrary command lines and environments.
//
// The input is split at NUL bytes: the first four pieces are QUELVARK_PROC, QUELVARK_SOCK,
// QUELVARK_POLICY and QUELVARK_ADMIN_GROUP (an empty piece is an unset variable), the rest are
// the arguments. Checks beyond the sanitizers: every setting points into the input it came
// from; the access options fail closed (an argument that looks like one but is not exactly one
// is kept as the first such, and nothing lets one pass); a policy set from the command line is
// one of the two; the same input read twice gives the same settings; the start-up check refuses
// exactly a bad access option, a kernel directory too long or an unknown policy (when no admin
// group is given); and the daemon's state starts with the kernel directory set.

#include "config.h"
#include "daemon_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {
void fail(const char* what) {
    fprintf(stderr, "fuzz_options: %s\n", what);
    abort();
}

bool lower_starts_with(std::string_view arg, std::string_view word) {
    if (arg.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = arg[i] >= 'A' && arg[i] <= 'Z' ? static_cast<char>(arg[i] + 32) : arg[i];
        if (c != word[i]) return false;
    }
    return true;
}

// What the reader must take for an access option, by the rule it states.
bool looks_like_access_option(std::string_view arg) {
    for (std::string_view dashes : {"--", "-"}) {
        if (!arg.starts_with(dashes)) continue;
        std::string_view rest = arg.substr(dashes.size());
        return lower_starts_with(rest, "policy") || lower_starts_with(rest, "admin-group");
    }
    return false;
}

bool exactly_an_access_option(std::string_view arg) {
    return arg == "--policy=open" || arg == "--policy=owner" || arg.starts_with("--admin-group=");
}

bool points_into(const char* value, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces)
        if (value == piece.c_str() ||
            (value > piece.c_str() && value <= piece.c_str() + piece.size()))
            return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    while (!input.empty() || pieces.size() < 4) {
        size_t end = input.find('\0');
        pieces.emplace_back(input.substr(0, end));
        input.remove_prefix(end == input.npos ? input.size() : end + 1);
        if (end == input.npos && pieces.size() >= 4) break;
    }
    auto variable = [&](size_t i) { return pieces[i].empty() ? nullptr : pieces[i].c_str(); };
    const config_environment env{variable(0), variable(1), variable(2), variable(3)};
    std::vector<char*> args;
    for (size_t i = 4; i < pieces.size(); ++i)
        args.push_back(pieces[i].data());

    daemon_config config = read_settings(args, env);
    daemon_config again = read_settings(args, env);
    if (config.proc_base != again.proc_base || config.sock_path != again.sock_path ||
        config.policy != again.policy || config.bad_option != again.bad_option)
        fail("the same input read twice gave other settings");

    const char* first_bad = nullptr;
    for (const char* arg : args)
        if (!first_bad && looks_like_access_option(arg) && !exactly_an_access_option(arg))
            first_bad = arg;
    if (config.bad_option != first_bad) fail("a bad access option was let through or misnamed");
    for (const char* value : {config.proc_base, config.sock_path, config.admin_group}) {
        // The defaults are the build's own texts (compared by content: a literal's address may
        // differ from one translation unit to another).
        if (value == nullptr || std::string_view(value) == DEFAULT_PROC_BASE ||
            std::string_view(value) == DEFAULT_SOCK_PATH)
            continue;
        if (!points_into(value, pieces)) fail("a setting points outside the input");
    }
    if (config.policy_known) {
        std::string_view name = config.policy_name;
        if (name != "open" && name != "owner") fail("an unknown policy was taken for known");
        if ((config.policy == access_policy::owner) != (name == "owner"))
            fail("the policy does not match its name");
    }

    // The admin group's look-up reads the system's group file: far too slow for every input.
    if (!config.admin_group) {
        daemon_log log;
        bool refused =
            config.bad_option || !proc_base_fits(config.proc_base) || !config.policy_known;
        if (check_settings(config, log) == refused)
            fail("the start-up check misjudged the settings");
    }
    static daemon_state state;
    start_state(state, config);
    if (state.kernel.proc_base != config.proc_base) fail("the state reaches another kernel");
    return 0;
}
