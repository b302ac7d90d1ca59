/*
 * Turns the command line and the environment into one settings value, or into the exit code to end
 * with. The layers are applied in a fixed order: the defaults of the struct, then the options,
 * then the environment, which wins because each value set so far is handed to env_number as its
 * fallback. A number out of range is refused, never clamped.
 */
#include "soak_settings.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

namespace soak {

namespace {
constexpr const char* USAGE =
    "usage: quelvark-soak [--short] [--daemon=PATH] [--simkernel=PATH]\n"
    "environment: SOAK_SECONDS, SOAK_CONNECTIONS, SOAK_WORKERS, SOAK_SEED, SOAK_KEEP_LOGS=DIR, "
    "SOAK_RSS_SLACK_KB\n";

// The number in the environment variable `name`, `fallback` when unset or empty; nullopt (said
// on standard error) when it is not a number from `lo` to `hi`. 64 bits wide, as the seed's
// range needs, where long is 32.
std::optional<long long> env_number(const char* name, long long fallback, long long lo,
                                    long long hi) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    // strtoll clamps an overflowing number to the end of its own range, which lies outside every
    // range asked for here, so 99999999999999999999 is refused without a look at errno. Text
    // without digits leaves `end` at its start and fails the first test.
    if (*end != '\0' || value < lo || value > hi) {
        fprintf(stderr, "quelvark soak: %s must be a number from %lld to %lld\n", name, lo, hi);
        return std::nullopt;
    }
    return value;
}
} // namespace

std::variant<settings, exit_code> read_settings(int argc, char** argv) {
    settings cfg;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--short") {
            cfg.short_run = true;
        } else if (arg.starts_with("--daemon=")) {
            cfg.daemon_path = arg.substr(9);
        } else if (arg.starts_with("--simkernel=")) {
            cfg.simkernel_path = arg.substr(12);
        } else {
            fputs(USAGE, arg == "--help" ? stdout : stderr);
            return arg == "--help" ? exit_code::pass : exit_code::usage;
        }
    }
    // Done after the loop and before the environment is read: with --short and SOAK_SECONDS=600,
    // the run has 600 seconds and 3000 connections.
    if (cfg.short_run) {
        cfg.seconds = 75;
        cfg.connections = 3000;
    }
    std::optional<long long> seconds = env_number("SOAK_SECONDS", cfg.seconds, 30, 86400);
    std::optional<long long> connections =
        env_number("SOAK_CONNECTIONS", cfg.connections, 100, 100'000'000);
    std::optional<long long> workers = env_number("SOAK_WORKERS", cfg.workers, 1, MAX_WORKERS);
    std::optional<long long> seed =
        env_number("SOAK_SEED", time(nullptr) % 1'000'000, 0, 1LL << 40);
    std::optional<long long> rss_slack_kb = env_number("SOAK_RSS_SLACK_KB", 16, 0, 1 << 20);
    // Tested only after all five are read, so one start names every bad variable.
    if (!seconds || !connections || !workers || !seed || !rss_slack_kb) return exit_code::usage;
    cfg.seconds = static_cast<int>(*seconds);
    cfg.connections = static_cast<long>(*connections);
    cfg.workers = static_cast<int>(*workers);
    cfg.seed = static_cast<uint64_t>(*seed);
    cfg.rss_slack_kb = static_cast<long>(*rss_slack_kb);
    if (const char* keep = getenv("SOAK_KEEP_LOGS")) cfg.keep_logs = keep;
    return cfg;
}

} // namespace soak
