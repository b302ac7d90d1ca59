#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The actions the daemon keeps for the kernel while it cannot be reached, as the client shows
// them (libquelvark reads them): printed as a table or as JSON. Pure: no I/O.

struct pending_entry {
    int64_t seconds;    // since the daemon queued it
    std::string action; // its text as the daemon shows it: "TAG 812 mira"
};

// A table with a heading line, "WAITED ACTION", the ages in seconds ("37s"), columns aligned,
// the actions as terminal_text shows them; when nothing waits, one line that says so.
std::string pending_table(std::span<const pending_entry> entries);

// A JSON array of objects {"seconds": number, "action": string}, one per line, and a final line
// feed.
std::string pending_json(std::span<const pending_entry> entries);
