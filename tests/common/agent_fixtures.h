#pragma once

// The agents the tests list in a kernel's status text, named once. The simulated kernel module
// lists the same three by default.

// Three agents as status lines: the usual kernel of the tests.
inline constexpr const char* THREE_AGENTS = "1 brood-00 role=sched\n"
                                            "2 mira role=worker\n"
                                            "3 paintr role=render\n";

// The first two of them: a kernel that has lost `paintr`.
inline constexpr const char* TWO_AGENTS = "1 brood-00 role=sched\n"
                                          "2 mira role=worker\n";

// THREE_AGENTS as records, for code that needs the ids and names rather than the text.
struct fixture_agent {
    int id;
    const char* name;
    const char* role;
};
inline constexpr fixture_agent THREE_AGENT_LIST[] = {
    {1, "brood-00", "sched"}, {2, "mira", "worker"}, {3, "paintr", "render"}};
