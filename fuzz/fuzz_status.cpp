// The kernel's status text through the daemon's agent refresh and its name resolution. The
// input is split into a word to resolve and the status text itself, which is read both by the
// pure parser and, as the file `status` in a scratch kernel directory, by refresh_agents.
//
// Checks beyond the sanitizers: the refresh agrees with the parser on the text's first 4095
// bytes; every entry is a well-formed record (a NUL-terminated name of 1 to WORD_MAX bytes without
// white space, likewise its role); and each resolution is one the table justifies: a position
// from 1 to the table's size, or the id of the first entry whose name matches ignoring case.

#include "fuzz_support.h"
#include "kernel.h"
#include "status_text.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <strings.h>

namespace {
std::string status_path;

void fail(const char* what) {
    fprintf(stderr, "fuzz_status: %s\n", what);
    abort();
}

bool is_status_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

void check_word(const char (&word)[WORD_MAX + 1]) {
    size_t len = strnlen(word, sizeof word);
    if (len == 0 || len > WORD_MAX) fail("an agent word is empty or unterminated");
    for (size_t i = 0; i < len; ++i)
        if (is_status_space(word[i]) || word[i] == '\n') fail("an agent word holds white space");
}

// resolve_agent_in's answer for `word`, worked out anew: a whole decimal number (as strtoll
// reads one) from 1 to the table's size is that id; else the first entry named `word`
// ignoring case gives its id; else -1.
void check_resolution(std::span<const agent_rec> table, const char* word) {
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    status_path = scratch_dir() + "/status";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string word = input.ConsumeRandomLengthString(40);
    std::string text = input.ConsumeRemainingBytesAsString();

    agent_rec table[MAX_AGENTS];
    size_t count = parse_status_text(text, table);
    if (count > MAX_AGENTS) fail("agent count out of range");
    for (size_t i = 0; i < count; ++i) {
        check_word(table[i].name);
        check_word(table[i].role);
    }
    std::span<const agent_rec> parsed{table, count};
    check_resolution(parsed, word.c_str());
    for (const agent_rec& agent : parsed)
        check_resolution(parsed, agent.name);

    // The same text as the kernel's file: only its first STATUS_TEXT_MAX bytes are read.
    write_file(status_path, text);
    kernel_bridge kernel;
    daemon_log log;
    kernel.proc_base = scratch_dir().c_str();
    refresh_agents(kernel, log);
    if (!kernel.kernel_ok) fail("a readable status left the daemon in split-brain");
    agent_rec seen[MAX_AGENTS];
    size_t seen_count = parse_status_text(std::string_view(text).substr(0, STATUS_TEXT_MAX), seen);
    const agent_table& read = kernel.table;
    if (read.n_agents != seen_count) fail("the refresh and the parser disagree on the count");
    for (size_t i = 0; i < read.n_agents; ++i)
        if (read.agents[i].id != seen[i].id || strcmp(read.agents[i].name, seen[i].name) != 0 ||
            strcmp(read.agents[i].role, seen[i].role) != 0)
            fail("the refresh and the parser disagree on an agent");
    if (resolve_agent(read, word.c_str()) != resolve_agent_in({seen, seen_count}, word.c_str()))
        fail("resolve_agent disagrees with the table it was read into");
    return 0;
}
