// Micro-benchmarks of the daemon's pure pieces: the status-text parser, agent resolution, the
// argument readers, the line framing and the classifier. Run by `make bench`, never by the tests.

#include "commands.h"
#include "kernel.h"
#include "line_framing.h"
#include "plevo_classify.h"
#include "status_text.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {
// A status text of about 4 KB listing MAX_AGENTS agents between heading, mode and tag lines, as
// a module with a full table would show it.
std::string full_status_text() {
    std::string text = "quelvark module status\nmode: gaming\n";
    for (int id = 1; id <= int(MAX_AGENTS); ++id) {
        char line[160];
        snprintf(line, sizeof line, "%d agent-%02d role=%s load=%d%% queue=%d\n", id, id,
                 id % 2 ? "worker" : "render", id * 5, id * 3);
        text += line;
    }
    for (int tag = 0; tag < 400 && text.size() < STATUS_TEXT_MAX - 63; ++tag) {
        char line[64];
        snprintf(line, sizeof line, "tag pid=%d agent=%d\n", 1000 + tag, tag % int(MAX_AGENTS) + 1);
        text += line;
    }
    return text;
}

void BM_ParseStatusText(benchmark::State& state) {
    const std::string text = full_status_text();
    agent_rec table[MAX_AGENTS];
    for (auto _ : state) {
        size_t n = parse_status_text(text, table);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(table);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseStatusText);

// resolve_agent over a daemon's table filled from the full text.
void BM_ResolveAgent(benchmark::State& state, const char* word) {
    agent_table table;
    table.n_agents = parse_status_text(full_status_text(), table.agents);
    for (auto _ : state) {
        int id = resolve_agent(table, word);
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK_CAPTURE(BM_ResolveAgent, name_first, "agent-01");
BENCHMARK_CAPTURE(BM_ResolveAgent, name_last_mixed_case, "AGENT-16");
BENCHMARK_CAPTURE(BM_ResolveAgent, number, "16");
BENCHMARK_CAPTURE(BM_ResolveAgent, unknown, "nobody");

void BM_ParseTagArgs(benchmark::State& state, const char* args) {
    for (auto _ : state) {
        auto parsed = parse_tag_args(args);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK_CAPTURE(BM_ParseTagArgs, pid_name, "812 mira");
BENCHMARK_CAPTURE(BM_ParseTagArgs, long_pid_long_name,
                  "  +0002147483647\tan-agent-name-of-31-bytes-long!");

void BM_ParseUntagArgs(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = parse_untag_args("812");
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseUntagArgs);

void BM_ParseModeArgs(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = parse_mode_args(GAMING_MODE);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseModeArgs);

// The framing of a buffer as the daemon reads it when clients pipeline: many short lines, some
// ended by CR LF, cut into lines and request texts.
void BM_LineFraming(benchmark::State& state) {
    std::string buffer;
    const char* lines[] = {"PING\n", "TAG 812 mira\n", "MODE gaming\r\n", "UNTAG 812\n"};
    for (int i = 0; buffer.size() < 4000; ++i)
        buffer += lines[i % 4];
    int64_t count = 0;
    for (auto _ : state) {
        std::string_view pending = buffer;
        for (;;) {
            size_t length = next_line_length(pending, false);
            if (length == 0) break;
            std::string_view text = request_text(pending.substr(0, length));
            benchmark::DoNotOptimize(text);
            pending.remove_prefix(length);
            ++count;
        }
    }
    state.SetItemsProcessed(count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_LineFraming);

void BM_PlevoClassify(benchmark::State& state, const char* name) {
    const char* agent = nullptr;
    const char* mode = nullptr;
    for (auto _ : state) {
        int got = plevo_classify(name, &agent, &mode);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(agent);
    }
}
BENCHMARK_CAPTURE(BM_PlevoClassify, first_rule, "steamwebhelper");
BENCHMARK_CAPTURE(BM_PlevoClassify, last_rule, "org.lineage.camera2");
BENCHMARK_CAPTURE(BM_PlevoClassify, no_match, "com.example.notes.backgroundsync");
} // namespace

BENCHMARK_MAIN();
