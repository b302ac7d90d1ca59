#include "status_text.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

// Written without string_view's throwing members (substr, starts_with), whose out-of-range
// path names the C++ runtime in an unoptimised build: libquelvark links this parser and needs
// only the C library.
namespace {
constexpr std::string_view ROLE_LITERAL = "role=";

// The first `count` bytes of `text`, or all of it.
std::string_view first_bytes(std::string_view text, size_t count) {
    return {text.data(), std::min(count, text.size())};
}

bool take_status_word(std::string_view& s, char (&out)[WORD_MAX + 1]) {
    std::optional<std::string_view> word = take_word(s, STATUS_SPACE);
    if (!word) return false;
    memset(out, 0, sizeof out);
    memcpy(out, word->data(), word->size());
    return true;
}
} // namespace

bool parse_agent_line(std::string_view line, agent_rec& out) {
    agent_rec rec{};
    skip_space(line, STATUS_SPACE);
    std::optional<int64_t> id = take_decimal(line);
    if (!id) return false;
    // A listed number that does not fit is kept as an agent that no number can name.
    rec.id = as_int32(*id).value_or(-1);
    skip_space(line, STATUS_SPACE);
    if (!take_status_word(line, rec.name)) return false;
    skip_space(line, STATUS_SPACE);
    if (first_bytes(line, ROLE_LITERAL.size()) != ROLE_LITERAL) return false;
    line.remove_prefix(ROLE_LITERAL.size());
    skip_space(line, STATUS_SPACE);
    if (!take_status_word(line, rec.role)) return false;
    out = rec;
    return true;
}

size_t parse_status_text(std::string_view text, std::span<agent_rec, MAX_AGENTS> table) {
    text = first_bytes(text, text.find('\0'));
    size_t count = 0;
    while (!text.empty() && count < MAX_AGENTS) {
        size_t end = text.find('\n');
        std::string_view line = first_bytes(text, end);
        if (!line.empty() && parse_agent_line(line, table[count])) ++count;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return count;
}

int resolve_agent_in(std::span<const agent_rec> table, const char* word) {
    std::string_view s(word);
    skip_space(s, NUMBER_WORD_SPACE);
    std::optional<int64_t> number = take_decimal(s);
    if (number && s.empty() && *number >= 1 && *number <= static_cast<int64_t>(table.size()))
        return static_cast<int>(*number);
    for (const agent_rec& agent : table)
        if (strcasecmp(agent.name, word) == 0) return agent.id;
    return -1;
}
