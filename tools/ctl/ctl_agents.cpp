#include "ctl_agents.h"

#include "ctl_args.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {
constexpr std::string_view REPLACEMENT_CHARACTER = "\xef\xbf\xbd";

// The length of the valid UTF-8 sequence at the front of `s`, or 0 when it is not one
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, or a code
// point beyond U+10FFFF).
size_t utf8_sequence_length(std::string_view s) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    size_t length;
    uint32_t min_value;
    uint32_t value;
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, min_value = 0x80, value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, min_value = 0x800, value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, min_value = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    if (value < min_value || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    return length;
}

std::string id_text(const agent_rec& agent) {
    return std::to_string(agent.id);
}
} // namespace

std::vector<agent_rec> agents_from_status(std::string_view status_text) {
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
        rows.push_back({id_text(agent), printable(agent.name), printable(agent.role)});
    size_t id_width = 0, name_width = 0;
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
        unsigned char byte = static_cast<unsigned char>(bytes.front());
        size_t length = 1;
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else if ((length = utf8_sequence_length(bytes)) == 0) {
            out += REPLACEMENT_CHARACTER;
            length = 1;
        } else {
            out += bytes.substr(0, length);
        }
        bytes.remove_prefix(length);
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
