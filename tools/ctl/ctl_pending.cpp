/*
 * Formats queued actions for people or for scripts, passing each action through terminal_text or
 * json_string before it joins the output.
 */
#include "ctl_pending.h"

#include "ctl_agents.h"
#include "ctl_terminal_text.h"

#include <algorithm>

std::string pending_table(std::span<const pending_entry> entries) {
    if (entries.empty()) return "No actions are queued for the kernel.\n";
    std::vector<std::pair<std::string, std::string>> rows{{"WAITED", "ACTION"}};
    for (const pending_entry& entry : entries)
        rows.emplace_back(std::to_string(entry.seconds) + "s", terminal_text(entry.action));
    // The heading row is measured too, so the width is at least 6.
    size_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.first.size());
    std::string out;
    for (const auto& [waited, action] : rows) {
        out += waited;
        // Two spaces separate the columns: at width 6, "37s" gets 6 - 3 + 2 = 5.
        out.append(width - waited.size() + 2, ' ');
        out += action;
        out += '\n';
    }
    return out;
}

std::string pending_json(std::span<const pending_entry> entries) {
    if (entries.empty()) return "[]\n";
    std::string out = "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        out += "  {\"seconds\": " + std::to_string(entries[i].seconds) +
               ", \"action\": " + json_string(entries[i].action) + "}";
        // JSON allows no comma after the last element.
        out += i + 1 < entries.size() ? ",\n" : "\n";
    }
    out += "]\n";
    return out;
}
