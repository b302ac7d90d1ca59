#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the classifier suggests for process names, and the requests that `auto` sends for it.
// Pure: no I/O.

struct suggestion {
    std::string agent;
    std::string mode;
};

// plevo_classify's suggestion for `name`, or nullopt when no rule applies.
std::optional<suggestion> suggest_for(std::string_view name);

// One line of `classify`'s output: "NAME: agent AGENT, mode MODE" or "NAME: no suggestion",
// control bytes in the name shown escaped.
std::string classify_line(std::string_view name);

struct auto_target {
    int32_t pid;
    std::string name; // the process's name, as /proc/PID/comm gives it
};

struct auto_step {
    auto_target target;
    std::vector<std::string> requests; // empty when no rule applies to the name
};

// The requests for each target, in order: "TAG <pid> <agent>" for each process with a
// suggestion, followed by "MODE <mode>" unless the last MODE of the plan already set that mode.
std::vector<auto_step> plan_auto(std::span<const auto_target> targets);
