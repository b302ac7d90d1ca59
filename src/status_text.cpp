/*
 * Turns a kernel status text into a table of agents and resolves a typed word against such a
 * table. The text is cut at its first NUL and split at newlines; each line is consumed from the
 * front by small readers that shorten the view they are given, so their order is the line's
 * grammar. Lines that don't fit it are skipped without using up a table slot.
 */
#include "status_text.h"

#include <cstring>
#include <limits>
#include <strings.h>

namespace {
// Newline is left out because parse_status_text has already split the text on it.
constexpr std::string_view STATUS_WHITE_SPACE = " \t\r\v\f";
constexpr std::string_view ROLE_LITERAL = "role=";

bool is_status_space(char c) {
    return STATUS_WHITE_SPACE.find(c) != std::string_view::npos;
}

void skip_space(std::string_view& s) {
    while (!s.empty() && is_status_space(s.front()))
        s.remove_prefix(1);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A signed decimal number; a value outside int32 is read whole and yields -1, so that no
// wrapped number ever stands for an agent.
bool take_id(std::string_view& s, int32_t& id) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !is_digit(s.front())) return false;
    int64_t value = 0;
    bool too_big = false;
    for (; !s.empty() && is_digit(s.front()); s.remove_prefix(1)) {
        value = value * 10 + (s.front() - '0');
        // The extra 1 lets 2147483648 through, which a minus sign turns into the smallest int32.
        // Resetting value keeps later digits from overflowing int64, while too_big remembers the
        // result.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
            too_big = true;
            value = 0;
        }
    }
    if (negative) value = -value;
    if (too_big || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        id = -1;
    else
        id = static_cast<int32_t>(value);
    return true;
}

// Up to AGENT_WORD bytes of non-white space into `out`, NUL-filled. Fails on an empty run.
bool take_word(std::string_view& s, char (&out)[AGENT_WORD + 1]) {
    size_t len = 0;
    while (len < s.size() && len < AGENT_WORD && !is_status_space(s[len]))
        ++len;
    if (len == 0) return false;
    memset(out, 0, sizeof out);
    memcpy(out, s.data(), len);
    s.remove_prefix(len);
    return true;
}
} // namespace

// Reads an id, a name and a role, in that order, and writes out only on success. No blank is
// needed between id and name: "3mira role=x" gives 3 and "mira". A name cut at AGENT_WORD leaves
// its tail in the line, which then normally fails the "role=" test, whereas the tail of a cut role
// is ignored.
bool parse_agent_line(std::string_view line, agent_rec& out) {
    agent_rec rec{};
    skip_space(line);
    if (!take_id(line, rec.id)) return false;
    skip_space(line);
    if (!take_word(line, rec.name)) return false;
    skip_space(line);
    if (!line.starts_with(ROLE_LITERAL)) return false;
    line.remove_prefix(ROLE_LITERAL.size());
    skip_space(line);
    if (!take_word(line, rec.role)) return false;
    out = rec;
    return true;
}

int parse_status_text(std::string_view text, std::span<agent_rec, MAX_AGENTS> table) {
    text = text.substr(0, text.find('\0'));
    int count = 0;
    while (!text.empty() && count < MAX_AGENTS) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The next free slot is passed in directly; a rejected line leaves it unchanged for the
        // following one.
        if (!line.empty() && parse_agent_line(line, table[count])) ++count;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return count;
}

namespace {
// strtol's reading of a whole word: leading white space, a sign, digits and nothing after.
// Fails on anything else and on a value beyond 64 bits.
bool whole_word_number(const char* word, int64_t& value) {
    std::string_view s(word);
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
        s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    uint64_t magnitude = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        // Checked before multiplying: a magnitude of at most 922337203685477580 gives no more than
        // 9223372036854775809, which uint64 holds. The exact signed limit is applied after the
        // loop.
        if (magnitude > (uint64_t{1} << 63) / 10) return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return false;
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}
} // namespace

// A number from 1 to the table's size is returned as it stands, without looking at the id fields.
// Any other word, an out-of-range number included, is compared with the names regardless of case,
// and the first match gives its id. An entry whose id is -1 looks the same as no match.
int resolve_agent_in(std::span<const agent_rec> table, const char* word) {
    int64_t number = 0;
    if (whole_word_number(word, number) && number >= 1 &&
        number <= static_cast<int64_t>(table.size()))
        return static_cast<int>(number);
    for (const agent_rec& agent : table)
        if (strcasecmp(agent.name, word) == 0) return agent.id;
    return -1;
}
