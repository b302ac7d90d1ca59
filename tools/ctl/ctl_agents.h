#pragma once

#include "status_text.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The kernel's agents as the client shows them: read from a status text with the daemon's own
// status-line parser, printed as a table or as JSON. Pure: no I/O.

// The agents listed in `status_text`, in order (at most MAX_AGENTS, as the daemon reads them).
std::vector<agent_rec> agents_from_status(std::string_view status_text);

// A table with a heading line, "ID NAME ROLE", columns aligned, control bytes shown escaped;
// the heading alone when empty.
std::string agents_table(std::span<const agent_rec> agents);

// A JSON array of objects {"id": number, "name": string, "role": string}, one per line, and a
// final line feed.
std::string agents_json(std::span<const agent_rec> agents);

// `bytes` as a JSON string, quoted: '"' and '\' escaped, control bytes as \n, \t or \u00XX,
// and every byte that is not part of valid UTF-8 as U+FFFD.
std::string json_string(std::string_view bytes);
