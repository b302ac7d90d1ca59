/*
 * Checks the parsing of the notify socket's address and of the watchdog's interval and pid, then
 * the keep-alive pace worked out from such an interval. The parsers take their input as arguments,
 * so tables of accepted and refused texts drive them without touching the environment. An empty
 * optional means the input was refused.
 */
#include "event_loop.h"
#include "notify.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace {
constexpr size_t SUN_PATH_SIZE = sizeof(sockaddr_un::sun_path);

struct socket_case {
    std::string value;
    bool usable;
};

TEST(NotifySocket, PathsAndAbstractNamesAreTakenOtherFormsRefused) {
    std::string longest_path = "/" + std::string(SUN_PATH_SIZE - 2, 'p'); // NUL fits
    // The @ becomes a leading NUL, so 1 + (SUN_PATH_SIZE - 1) bytes fill sun_path exactly; an
    // abstract name needs no terminator.
    std::string longest_abstract = "@" + std::string(SUN_PATH_SIZE - 1, 'a');
    const socket_case cases[] = {
        {"/run/systemd/notify", true},
        {"@/org/freedesktop/systemd1/notify/123", true},
        {"/", true},
        {longest_path, true},
        {longest_path + "p", false}, // no room for the NUL
        {longest_abstract, true},
        {longest_abstract + "a", false},
        {"", false},
        {"@", false},
        {"run/systemd/notify", false},
        {"./notify", false},
        {"vsock:2:1234", false},
        {std::string("/run/a\0b", 8), false},
    };
    for (const socket_case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_notify_socket(c.value).has_value(), c.usable);
    }
}

TEST(NotifySocket, PathIsTerminatedAndAbstractNameCountedWithoutTerminator) {
    std::optional<notify_address> path = parse_notify_socket("/run/n");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->address.sun_family, AF_UNIX);
    EXPECT_STREQ(path->address.sun_path, "/run/n");
    // Six characters of /run/n and the terminating NUL.
    EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 7);

    std::optional<notify_address> abstract = parse_notify_socket("@n/1");
    ASSERT_TRUE(abstract);
    // The NUL standing for @ and the three bytes of n/1. A terminator counted here would become
    // part of the name and address another socket.
    EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 4);
    EXPECT_EQ(std::string_view(abstract->address.sun_path, 4), std::string_view("\0n/1", 4));
}

struct watchdog_case {
    const char* usec;
    const char* pid;
    std::optional<uint64_t> expected;
};

// A null pid leaves the interval valid for whichever process reads it; a pid that is present must
// parse and equal self. An interval too large to represent is capped at DECIMAL_CEILING, not
// refused.
TEST(WatchdogUsec, PositiveDecimalForThisProcessOnly) {
    constexpr pid_t self = 4321;
    const watchdog_case cases[] = {
        {"30000000", nullptr, 30'000'000},
        {"30000000", "4321", 30'000'000},
        {"1", nullptr, 1},
        {"30000000", "1234", std::nullopt}, // another process's watchdog
        {"30000000", "", std::nullopt},
        {"30000000", "4321x", std::nullopt},
        {"30000000", "-4321", std::nullopt},
        {nullptr, "4321", std::nullopt},
        {"", nullptr, std::nullopt},
        {"0", nullptr, std::nullopt},
        {"-5", nullptr, std::nullopt},
        {"+5", nullptr, std::nullopt},
        {" 5", nullptr, std::nullopt},
        {"5 ", nullptr, std::nullopt},
        {"5s", nullptr, std::nullopt},
        {"99999999999999999999999", nullptr, static_cast<uint64_t>(DECIMAL_CEILING)},
    };
    for (const watchdog_case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "-"));
        EXPECT_EQ(parse_watchdog_usec(c.usec, c.pid, self), c.expected);
    }
}

TEST(WatchdogUsec, KeepAlivesComeAtLeastThricePerIntervalAndTheIdleTickKeepsItsPace) {
    EXPECT_EQ(keep_alives_per_idle_tick(0), 1u);
    for (uint64_t usec : {1ull, 999ull, 10'000ull, 333'333ull, 1'000'000ull, 3'000'000ull,
                          14'999'999ull, 15'000'000ull, 30'000'000ull, 4'294'967'296ull}) {
        SCOPED_TRACE(usec);
        unsigned per_tick = keep_alives_per_idle_tick(usec);
        // Fatal on failure, because per_tick is the divisor below.
        ASSERT_GE(per_tick, 1u);
        ASSERT_LE(per_tick, KEEP_ALIVES_PER_IDLE_TICK_MAX);
        uint64_t period_usec = IDLE_TICK_MS * 1000 / per_tick;
        // At the cap the keep-alives can come no faster, so very short intervals are exempt from
        // the bound. Below it, 3'000'000 with 5 per tick needs a fifth of the idle tick to be at
        // most 1'000'000 microseconds.
        if (per_tick < KEEP_ALIVES_PER_IDLE_TICK_MAX) {
            EXPECT_LE(3 * period_usec, usec);
        }
    }
    EXPECT_EQ(keep_alives_per_idle_tick(30'000'000), 1u); // WatchdogSec=30s: each idle tick
    EXPECT_EQ(keep_alives_per_idle_tick(3'000'000), 5u);
    EXPECT_EQ(keep_alives_per_idle_tick(1'000'000), 15u);
    EXPECT_EQ(keep_alives_per_idle_tick(1), KEEP_ALIVES_PER_IDLE_TICK_MAX);
}
} // namespace
