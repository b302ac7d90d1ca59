#include "soak_settings.h"

#include "field_scanner.h"

#include <cstdlib>
#include <ctime>
#include <getopt.h>

namespace soak {

namespace {
constexpr const char* USAGE =
    "usage: quelvark-soak [--short] [--daemon=PATH] [--simkernel=PATH]\n"
    "environment: SOAK_SECONDS, SOAK_CONNECTIONS, SOAK_WORKERS, SOAK_SEED, SOAK_KEEP_LOGS=DIR, "
    "SOAK_RSS_SLACK_KB\n";

enum option_code : int { HELP = 'h', SHORT = 256, DAEMON, SIMKERNEL };

constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, HELP},
    {"short", no_argument, nullptr, SHORT},
    {"daemon", required_argument, nullptr, DAEMON},
    {"simkernel", required_argument, nullptr, SIMKERNEL},
    {nullptr, 0, nullptr, 0},
};

settings_read refusal(const std::string& why) {
    return {std::nullopt, "quelvark soak: " + why + "\n", exit_code::usage};
}

// The number in the environment variable `name`, `fallback` when unset or empty; nothing, with
// a line said in `problems`, when it is not digits alone for a number from `lo` to `hi`. Read as
// 64 bits: the seed's range reaches 2^40, where long may have only 32.
std::optional<long long> env_number(const char* name, long long fallback, long long lo,
                                    long long hi, std::string& problems) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    std::optional<long long> value = whole_number<long long>(text);
    if (!value || *value < lo || *value > hi) {
        problems += "quelvark soak: " + std::string(name) + " must be a number from " +
                    std::to_string(lo) + " to " + std::to_string(hi) + "\n";
        return std::nullopt;
    }
    return value;
}
} // namespace

settings_read read_settings(int argc, char** argv) {
    settings cfg;
    // The messages are the driver's own; a leading ':' tells a missing value from an unknown
    // option.
    opterr = 0;
    optind = 0; // from the start, as a fresh parse (glibc)
    for (int code; (code = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1;) {
        switch (code) {
        case HELP:
            return {std::nullopt, USAGE, exit_code::pass};
        case SHORT:
            cfg.short_run = true;
            break;
        case DAEMON:
            cfg.daemon_path = optarg;
            break;
        case SIMKERNEL:
            cfg.simkernel_path = optarg;
            break;
        case ':':
            return refusal(std::string(argv[optind - 1]) + " needs a value\n" + USAGE);
        default:
            return refusal("unexpected argument '" + std::string(argv[optind - 1]) + "'\n" + USAGE);
        }
    }
    if (optind < argc)
        return refusal("unexpected argument '" + std::string(argv[optind]) + "'\n" + USAGE);
    if (cfg.short_run) {
        cfg.seconds = 75;
        cfg.connections = 3000;
    }
    std::string problems;
    std::optional<long long> seconds = env_number("SOAK_SECONDS", cfg.seconds, 30, 86400, problems);
    std::optional<long long> connections =
        env_number("SOAK_CONNECTIONS", cfg.connections, 100, 100'000'000, problems);
    std::optional<long long> workers =
        env_number("SOAK_WORKERS", cfg.workers, 1, MAX_WORKERS, problems);
    std::optional<long long> seed =
        env_number("SOAK_SEED", time(nullptr) % 1'000'000, 0, 1LL << 40, problems);
    std::optional<long long> rss_slack_kb =
        env_number("SOAK_RSS_SLACK_KB", 16, 0, 1 << 20, problems);
    if (!seconds || !connections || !workers || !seed || !rss_slack_kb)
        return {std::nullopt, problems, exit_code::usage};
    cfg.seconds = static_cast<int>(*seconds);
    cfg.connections = static_cast<long>(*connections);
    cfg.workers = static_cast<int>(*workers);
    cfg.seed = static_cast<uint64_t>(*seed);
    cfg.rss_slack_kb = static_cast<long>(*rss_slack_kb);
    if (const char* keep = getenv("SOAK_KEEP_LOGS")) cfg.keep_logs = keep;
    return {std::move(cfg), "", exit_code::pass};
}

} // namespace soak
