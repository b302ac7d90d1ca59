/*
 * Maps process names to an agent and mode through plevo_classify, then words the result as a line
 * of text or as request lines. Both classify_line and plan_auto go through suggest_for, so they
 * agree on any name. Nothing is sent here; the plan is only returned.
 */
#include "ctl_plan.h"

#include "ctl_args.h"
#include "plevo_classify.h"
#include "wire_protocol.h"

std::optional<suggestion> suggest_for(std::string_view name) {
    std::string terminated(name); // the classifier reads a C string, so a NUL ends the name
    const char* agent = nullptr;
    const char* mode = nullptr;
    if (plevo_classify(terminated.c_str(), &agent, &mode) != 0) return std::nullopt;
    return suggestion{agent, mode};
}

std::string classify_line(std::string_view name) {
    std::optional<suggestion> suggested = suggest_for(name);
    std::string line = printable(name);
    if (suggested)
        line += ": agent " + suggested->agent + ", mode " + suggested->mode;
    else
        line += ": no suggestion";
    return line;
}

std::vector<auto_step> plan_auto(std::span<const auto_target> targets) {
    std::vector<auto_step> plan;
    // Carried across targets: suggested modes A, A, B, A give MODE requests for the first, third
    // and fourth. A target without a suggestion leaves it unchanged.
    std::string last_mode;
    for (const auto_target& target : targets) {
        auto_step step{target, {}};
        if (std::optional<suggestion> suggested = suggest_for(target.name)) {
            step.requests.push_back(std::string(TAG_PREFIX) + std::to_string(target.pid) + " " +
                                    suggested->agent);
            if (suggested->mode != last_mode) {
                step.requests.push_back(std::string(MODE_PREFIX) + suggested->mode);
                last_mode = suggested->mode;
            }
        }
        // Added even without requests, so the plan has one step per target, in the same order.
        plan.push_back(std::move(step));
    }
    return plan;
}
