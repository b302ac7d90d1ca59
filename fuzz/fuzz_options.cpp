// The daemon's option reader on arbitrary command lines and environments.
//
// The input is split at NUL bytes: the first four pieces are QUELVARK_PROC, QUELVARK_SOCK,
// QUELVARK_POLICY and QUELVARK_ADMIN_GROUP (an empty piece is an unset variable), the rest are
// the arguments. Checks beyond the sanitizers: every setting points into the input it came
// from; options fail closed (the first argument that begins with a dash and is not exactly an
// option is kept, and nothing lets one pass); a policy set from the command line is one of the
// two; the same input read twice gives the same settings; the start-up check refuses exactly a
// bad argument, a kernel directory too long or an unknown policy (when no admin group is
// given), and the argument check exactly a bad argument; and the daemon's state starts with the
// kernel directory set. Once, at the
// start, the fuzzer's own environment is read as the daemon reads its own (settle_config), and
// an admin group is looked up: root's is found, a name no group has refused.

#include "config.h"
#include "daemon_state.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace {
// Whether the reader must take `arg` for one of the daemon's options, by the rule it states.
NO_COVERAGE_FEEDBACK bool exactly_an_option(std::string_view arg) {
    return arg == "--policy=open" || arg == "--policy=owner" || arg.starts_with("--admin-group=") ||
           arg.starts_with("--proc=") || arg.starts_with("--sock=") ||
           arg.starts_with("--state-dir=") || arg == "--help" || arg == "-h" || arg == "--version";
}

NO_COVERAGE_FEEDBACK bool same_settings(const daemon_config& a, const daemon_config& b) {
    return a.proc_base == b.proc_base && a.sock_path == b.sock_path && a.policy == b.policy &&
           a.bad_option == b.bad_option && a.admin_group == b.admin_group && a.request == b.request;
}

} // namespace

// What the daemon does once at start-up, done once here: it reads its own environment, under
// the names of the four variables, and looks its admin group up in the system's group file
// (root's group is there, with id 0; a name no group has is refused).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const config_environment own{getenv("QUELVARK_PROC"), getenv("QUELVARK_SOCK"),
                                 getenv("QUELVARK_POLICY"), getenv("QUELVARK_ADMIN_GROUP")};
    if (!same_settings(settle_config({}), read_settings({}, own)))
        fail("the process's environment was read under other names");
    daemon_log log;
    daemon_config admins;
    admins.admin_group = "root";
    admins.admin_gid = 4242;
    if (!check_settings(admins, log) || admins.admin_gid != 0) fail("root's group was not found");
    admins.admin_group = "no such group: quelvark";
    if (check_settings(admins, log)) fail("an unknown admin group was taken");
    return 0;
}

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The variables missing from a short input are empty.
    c_string_pieces pieces(data, size);
    const char* variables[4];
    for (const char*& variable : variables)
        variable = pieces.next();
    auto variable = [&](size_t i) { return *variables[i] == '\0' ? nullptr : variables[i]; };
    const config_environment env{variable(0), variable(1), variable(2), variable(3)};
    // One argument for each byte at most (fuzz-coverage.sh reads inputs of up to 8 KB).
    static char* arg_array[8192];
    size_t arg_count = 0;
    while (!pieces.used_up() && arg_count < std::size(arg_array))
        arg_array[arg_count++] = pieces.next();
    std::span<char* const> args(arg_array, arg_count);

    daemon_config config = read_settings(args, env);
    daemon_config again = read_settings(args, env);
    if (!same_settings(config, again)) fail("the same input read twice gave other settings");

    const char* first_bad = nullptr;
    for (const char* arg : args)
        if (!first_bad && arg[0] == '-' && !exactly_an_option(arg)) first_bad = arg;
    if (config.bad_option != first_bad) fail("a bad argument was let through or misnamed");
    for (const char* value : {config.proc_base, config.sock_path, config.admin_group}) {
        // The defaults are the build's own texts (compared by content: a literal's address may
        // differ from one translation unit to another).
        if (value == nullptr || std::string_view(value) == DEFAULT_PROC_BASE ||
            std::string_view(value) == DEFAULT_SOCK_PATH)
            continue;
        if (!pieces.holds(value)) fail("a setting points outside the input");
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
        if (check_arguments(config, log) == (config.bad_option != nullptr))
            fail("the argument check misjudged the arguments");
        if (check_settings(config, log) == refused)
            fail("the start-up check misjudged the settings");
    }
    static daemon_state state;
    start_state(state, config);
    if (state.kernel.proc_base != config.proc_base) fail("the state reaches another kernel");
    return 0;
}
