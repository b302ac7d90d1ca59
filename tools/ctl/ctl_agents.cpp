/*
 * Turns a status text into agent records and the records into output, as an aligned table or as
 * JSON. The two printers share id_text but treat names and roles differently: the table passes
 * them through terminal_text, the JSON through json_string, which walks the bytes one UTF-8
 * character at a time. Nothing is kept between calls.
 */
#include "ctl_agents.h"

#include "ctl_terminal_text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {
constexpr std::string_view REPLACEMENT_CHARACTER = "\xef\xbf\xbd";

std::string id_text(const agent_rec& agent) {
    return std::to_string(agent.id);
}
} // namespace

std::vector<agent_rec> agents_from_status(std::string_view status_text) {
    // The parser fills this array of fixed size and returns how many entries it used. Only those
    // are copied out, so the count must stay within MAX_AGENTS.
    std::array<agent_rec, MAX_AGENTS> table{};
    size_t count = parse_status_text(status_text, table);
    return {table.begin(), table.begin() + count};
}

std::string agents_table(std::span<const agent_rec> agents) {
    struct row_text {
        std::string id, name, role;
    };
    std::vector<row_text> rows{{"ID", "NAME", "ROLE"}};
    for (const agent_rec& agent : agents)
        rows.push_back({id_text(agent), terminal_text(agent.name), terminal_text(agent.role)});
    size_t id_width = 0, name_width = 0;
    // The heading is measured too, so a column is at least as wide as its title: with ids of one
    // or two digits, id 7 gets 2 - 1 + 2 = 3 spaces.
    for (const row_text& row : rows) {
        id_width = std::max(id_width, row.id.size());
        name_width = std::max(name_width, row.name.size());
    }
    std::string out;
    for (const row_text& row : rows) {
        out += row.id;
        out.append(id_width - row.id.size() + 2, ' ');
        out += row.name;
        out.append(name_width - row.name.size() + 2, ' ');
        out += row.role;
        out += '\n';
    }
    return out;
}

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        std::optional<utf8_char> next = leading_utf8_char(bytes);
        if (!next) {
            out += REPLACEMENT_CHARACTER;
            // Dropping a single byte gives each bad byte its own U+FFFD and lets decoding resume
            // at the very next one.
            bytes.remove_prefix(1);
            continue;
        }
        char32_t c = next->code_point;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_terminal_control(c)) { // all below U+10000: one \u escape each
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += bytes.substr(0, next->length);
        }
        bytes.remove_prefix(next->length);
    }
    out += '"';
    return out;
}

std::string agents_json(std::span<const agent_rec> agents) {
    if (agents.empty()) return "[]\n";
    std::string out = "[\n";
    for (size_t i = 0; i < agents.size(); ++i) {
        out += "  {\"id\": " + id_text(agents[i]) + ", \"name\": " + json_string(agents[i].name) +
               ", \"role\": " + json_string(agents[i].role) + "}";
        out += i + 1 < agents.size() ? ",\n" : "\n";
    }
    out += "]\n";
    return out;
}
