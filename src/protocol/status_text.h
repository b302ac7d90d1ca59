#pragma once

#include "field_scanner.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The kernel lists its agents in its status text, one line per agent:
//     [ws] <id> [ws] <name> [ws] role= [ws] <role> [anything]
// where ws is STATUS_SPACE, the id a decimal number with an optional sign, and name and role
// word fields. Other lines (headings, the mode, the tags) are not agent lines and are skipped.
// These functions are pure: no I/O, no logging.

inline constexpr size_t MAX_AGENTS = 16;        // agent lines after the 16th are dropped
inline constexpr size_t STATUS_TEXT_MAX = 4095; // one read; later bytes of the text are never seen

struct agent_rec {
    int32_t id; // as listed; -1 when the listed number does not fit 32 bits
    char name[WORD_MAX + 1];
    char role[WORD_MAX + 1];
};

// Reads one line (without its line feed). Returns false, leaving `out` as it was, when the line
// is not an agent line.
bool parse_agent_line(std::string_view line, agent_rec& out);

// Fills `table` from the agent lines of `text`, in order, stopping at its first NUL or after
// MAX_AGENTS agents. Returns the number of entries filled.
size_t parse_status_text(std::string_view text, std::span<agent_rec, MAX_AGENTS> table);

// The agent id that `word` names in `table`: a whole number (as strtol reads one) from 1 to the
// table's size is that id itself; otherwise the id of the first entry whose name equals `word`
// ignoring ASCII case. Returns -1 when the word names no agent.
int resolve_agent_in(std::span<const agent_rec> table, const char* word);
