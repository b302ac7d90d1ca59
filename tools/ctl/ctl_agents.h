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

// A table with a heading line, "ID NAME ROLE", columns aligned, names and roles as
// terminal_text shows them; the heading alone when empty.
std::string agents_table(std::span<const agent_rec> agents);

// A JSON array of objects {"id": number, "name": string, "role": string}, one per line, and a
// final line feed.
std::string agents_json(std::span<const agent_rec> agents);

// `bytes` as a JSON string, quoted: '"' and '\' escaped, line feed and tab as \n and \t, the
// other terminal controls (is_terminal_control: C0, DEL, C1, the bidirectional controls) as
// \uXXXX, and every byte that is not part of valid UTF-8 as U+FFFD; the rest as it is. So the
// JSON shows on a terminal as safely as the table does.
std::string json_string(std::string_view bytes);
