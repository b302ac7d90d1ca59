// The kernel's status text through the pure parser and the name resolution. The input is split
// into a word to resolve and the status text itself. (The refresh that reads the text from the
// kernel's file is fuzzed by fuzz_request.)
//
// Checks beyond the sanitizers: every entry is a well-formed record (a NUL-terminated name of 1
// to WORD_MAX bytes without white space, likewise its role); the text reads as its lines do, one
// by one with parse_agent_line, up to its first NUL and at most MAX_AGENTS of them; each entry,
// written back as "<id> <name> role=<role>", reads back the same; and each resolution is one the
// table justifies: a position from 1 to the table's size, or the id of the first entry whose
// name matches ignoring case.

#include "fuzz_support.h"
#include "status_text.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string_view>
#include <strings.h>

namespace {
NO_COVERAGE_FEEDBACK bool is_status_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

NO_COVERAGE_FEEDBACK void check_word(const char (&word)[WORD_MAX + 1]) {
    size_t len = strnlen(word, sizeof word);
    if (len == 0 || len > WORD_MAX) fail("an agent word is empty or unterminated");
    for (size_t i = 0; i < len; ++i)
        if (is_status_space(word[i]) || word[i] == '\n') fail("an agent word holds white space");
}

NO_COVERAGE_FEEDBACK bool same_agent(const agent_rec& a, const agent_rec& b) {
    return a.id == b.id && strcmp(a.name, b.name) == 0 && strcmp(a.role, b.role) == 0;
}

// The table the text's lines give one by one: the lines up to the first NUL, each split at its
// line feeds, read until MAX_AGENTS of them are agents.
NO_COVERAGE_FEEDBACK size_t agents_line_by_line(std::string_view text,
                                                agent_rec (&table)[MAX_AGENTS]) {
    text = text.substr(0, text.find('\0'));
    size_t count = 0;
    for (size_t at = 0; at < text.size() && count < MAX_AGENTS;) {
        size_t end = std::min(text.find('\n', at), text.size());
        agent_rec rec{};
        if (parse_agent_line(text.substr(at, end - at), rec)) table[count++] = rec;
        at = end + 1;
    }
    return count;
}

// resolve_agent_in's answer for `word`, worked out anew: a whole decimal number (as strtoll
// reads one) from 1 to the table's size is that id; else the first entry named `word`
// ignoring case gives its id; else -1.
NO_COVERAGE_FEEDBACK void check_resolution(std::span<const agent_rec> table, const char* word) {
    int expected = -1;
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(word, &end, 10);
    if (end != word && *end == '\0' && errno == 0 && number >= 1 &&
        number <= static_cast<long long>(table.size())) {
        expected = static_cast<int>(number);
    } else {
        for (const agent_rec& agent : table)
            if (strcasecmp(agent.name, word) == 0) {
                expected = agent.id;
                break;
            }
    }
    if (resolve_agent_in(table, word) != expected) fail("a word resolved to the wrong id");
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    fixed_text<40> word;
    consume_random_length_text(input, 40, word);
    const size_t text_size = input.remaining_bytes();
    std::string_view text(reinterpret_cast<const char*>(data) + (size - text_size), text_size);

    agent_rec table[MAX_AGENTS];
    size_t count = parse_status_text(text, table);
    if (count > MAX_AGENTS) fail("agent count out of range");
    agent_rec by_line[MAX_AGENTS];
    if (agents_line_by_line(text, by_line) != count)
        fail("the text and its lines give different counts");
    for (size_t i = 0; i < count; ++i) {
        check_word(table[i].name);
        check_word(table[i].role);
        if (!same_agent(table[i], by_line[i])) fail("the text and its lines give other agents");
        // A listed number that does not fit is -1, which reads back as itself.
        fixed_text<2 * WORD_MAX + 32> again;
        again << table[i].id << ' ' << table[i].name << " role=" << table[i].role;
        agent_rec reread{};
        if (!parse_agent_line(again.view(), reread) || !same_agent(reread, table[i]))
            fail("an agent written back does not read back the same");
    }
    std::span<const agent_rec> parsed{table, count};
    check_resolution(parsed, word.c_str());
    for (const agent_rec& agent : parsed)
        check_resolution(parsed, agent.name);
    return 0;
}
