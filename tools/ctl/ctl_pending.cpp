#include "ctl_pending.h"

#include "ctl_agents.h"
#include "ctl_terminal_text.h"
#include "wire_protocol.h"

#include <algorithm>
#include <charconv>

namespace {
// "<seconds> <action>": the seconds in decimal digits, one blank, an action that is not empty.
std::optional<pending_entry> parse_pending_line(std::string_view line) {
    size_t blank = line.find(' ');
    if (blank == 0 || blank == line.npos || blank + 1 == line.size()) return std::nullopt;
    std::string_view digits = line.substr(0, blank);
    if (digits.find_first_not_of("0123456789") != digits.npos) return std::nullopt;
    int64_t seconds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return pending_entry{seconds, std::string(line.substr(blank + 1))};
}
} // namespace

std::optional<std::vector<pending_entry>> pending_from_reply(std::string_view reply) {
    constexpr std::string_view head = PENDING_REPLY_HEAD;
    constexpr std::string_view tail = PENDING_REPLY_TAIL;
    if (reply.size() < head.size() + tail.size() || !reply.starts_with(head) ||
        !reply.ends_with(tail))
        return std::nullopt;
    std::string_view body = reply.substr(head.size(), reply.size() - head.size() - tail.size());
    std::vector<pending_entry> entries;
    while (!body.empty()) {
        size_t end = body.find('\n');
        if (end == body.npos) return std::nullopt;
        std::optional<pending_entry> entry = parse_pending_line(body.substr(0, end));
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
        body.remove_prefix(end + 1);
    }
    return entries;
}

std::string pending_table(std::span<const pending_entry> entries) {
    if (entries.empty()) return "No actions are queued for the kernel.\n";
    std::vector<std::pair<std::string, std::string>> rows{{"WAITED", "ACTION"}};
    for (const pending_entry& entry : entries)
        rows.emplace_back(std::to_string(entry.seconds) + "s", terminal_text(entry.action));
    size_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.first.size());
    std::string out;
    for (const auto& [waited, action] : rows) {
        out += waited;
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
        out += i + 1 < entries.size() ? ",\n" : "\n";
    }
    out += "]\n";
    return out;
}
