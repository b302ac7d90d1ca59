#include "command_line.h"

#include "build_settings.h" // QUELVARK_VERSION

#include <getopt.h>

namespace simkernel {
namespace {

constexpr const char* USAGE =
    "usage: quelvark-simkernel MOUNTPOINT [--control=PATH] [--agents=ID:NAME:ROLE,...]\n"
    "                          [--unloaded] [--resolve-pids] [--quiet]\n"
    "       quelvark-simkernel --help | --version\n";

enum option_code : int {
    HELP = 'h',
    CONTROL = 256,
    AGENTS,
    UNLOADED,
    RESOLVE_PIDS,
    QUIET,
    VERSION
};

constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {"control", required_argument, nullptr, CONTROL},
    {"agents", required_argument, nullptr, AGENTS},
    {"unloaded", no_argument, nullptr, UNLOADED},
    {"resolve-pids", no_argument, nullptr, RESOLVE_PIDS},
    {"quiet", no_argument, nullptr, QUIET},
    {nullptr, 0, nullptr, 0},
};

command_line refusal(const std::string& why, bool with_usage = true) {
    return {std::nullopt, "quelvark-simkernel: " + why + "\n" + (with_usage ? USAGE : ""),
            EXIT_USAGE};
}

} // namespace

command_line parse_command_line(int argc, char** argv) {
    options opts;
    // Messages are the simulator's own; a leading ':' tells a missing value from an unknown
    // option. Options and the mount point come in any order.
    opterr = 0;
    optind = 0; // from the start, as a fresh parse (glibc)
    for (int code; (code = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1;) {
        // The option refused: an unknown letter (getopt_long's optopt; a long option's is 0 or
        // its code, beyond any letter), or else the argument just passed over.
        const std::string arg = code == '?' && optopt > 0 && optopt < CONTROL
                                    ? std::string("-") + static_cast<char>(optopt)
                                    : std::string(argv[optind - 1]);
        switch (code) {
        case HELP:
            return {std::nullopt, USAGE, 0};
        case VERSION:
            return {std::nullopt, "quelvark-simkernel " QUELVARK_VERSION "\n", 0};
        case CONTROL:
            opts.control = optarg;
            break;
        case AGENTS: {
            std::string error;
            std::optional<std::vector<agent>> list = parse_agent_list(optarg, error);
            if (!list) return refusal("--agents: " + error, false);
            opts.agents = std::move(*list);
            break;
        }
        case UNLOADED:
            opts.loaded = false;
            break;
        case RESOLVE_PIDS:
            opts.resolve_pids = true;
            break;
        case QUIET:
            opts.quiet = true;
            break;
        case ':':
            return refusal(arg + " needs a value");
        default:
            return refusal("unexpected argument '" + arg + "'");
        }
    }
    if (optind == argc) return {std::nullopt, USAGE, EXIT_USAGE};
    if (optind + 1 < argc)
        return refusal("unexpected argument '" + std::string(argv[optind + 1]) + "'");
    opts.mountpoint = argv[optind];
    return {std::move(opts), "", 0};
}

} // namespace simkernel
