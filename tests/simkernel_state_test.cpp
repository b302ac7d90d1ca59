// The simulated kernel module's state machine and control protocol, without FUSE.

#include "control_protocol.h"
#include "sim_module.h"
#include "status_text.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace simkernel;
using namespace std::string_literals;

namespace {
// What the module's journal shows, one formatted entry per element.
std::vector<std::string> journal_lines(const sim_module& module) {
    std::vector<std::string> lines;
    for (const journal_entry& entry : module.journal())
        lines.push_back(format_journal_entry(entry));
    return lines;
}

// The agents the daemon's own status-line grammar reads from a text.
std::vector<agent> agents_read_by_daemon(const std::string& text) {
    // The daemon's parser fills a table of fixed size and returns how many records it filled. The
    // entries from `count` on are still zeroed and must not be read as agents.
    std::array<agent_rec, MAX_AGENTS> table{};
    size_t count = parse_status_text(text, table);
    std::vector<agent> read;
    for (size_t i = 0; i < count; ++i)
        read.push_back({table[i].id, table[i].name, table[i].role});
    return read;
}

// Keeps the reply's text and drops its close flag, so a test that cares about closing calls
// run_control_line itself.
std::string run(sim_module& module, std::string_view line) {
    return run_control_line(module, line).text;
}
} // namespace

// A tag payload is a pid, exactly one space and an agent id, with at most one line feed after
// them. The pid has to be above zero, while the id may be zero or negative; both must fit 32
// signed bits.
TEST(SimkernelPayloads, TagPayloadGrammar) {
    struct tag_case {
        std::string payload;
        // The pid and then the agent id, or nothing where the payload has to be refused.
        std::optional<std::pair<int32_t, int32_t>> parsed;
    };
    // The limits come in pairs: -2147483648 is the lowest id that fits and -2147483649 is refused.
    // The `s` suffix on the row with a NUL keeps that byte in the string; a plain literal would
    // end before it and turn the row into the valid "812 2".
    const std::vector<tag_case> cases = {
        {"812 2", {{812, 2}}},
        {"812 2\n", {{812, 2}}},
        {"2147483647 3", {{2147483647, 3}}},
        {"812 -4", {{812, -4}}},
        {"812 0", {{812, 0}}},
        {"0812 2", {{812, 2}}},
        // Any number of leading zeros, as the kernel's kstrtos32 reads a number.
        {"0000000000000000000000812 2", {{812, 2}}},
        {"812 -00000000000000000000004", {{812, -4}}},
        {"812 -2147483648", {{812, INT32_MIN}}},
        {"812 -2147483649", std::nullopt},
        {"99999999999999999999999999 2", std::nullopt},
        {"812 +2", std::nullopt},
        {"812 -", std::nullopt},
        {"812 2\n\n", std::nullopt},
        {"812 2\r\n", std::nullopt},
        {"812  2", std::nullopt},
        {" 812 2", std::nullopt},
        {"812 2 ", std::nullopt},
        {"812\t2", std::nullopt},
        {"812", std::nullopt},
        {"812 ", std::nullopt},
        {"812 mira", std::nullopt},
        {"0 2", std::nullopt},
        {"-812 2", std::nullopt},
        {"+812 2", std::nullopt},
        {"2147483648 2", std::nullopt},
        {"812 2147483648", std::nullopt},
        {"812 2\0"s, std::nullopt},
        {"", std::nullopt},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE(escaped(c.payload));
        std::optional<tag_payload> got = parse_tag_payload(c.payload);
        // An assertion that ends the test, because the comparisons below read c.parsed whenever a
        // result came back.
        ASSERT_EQ(got.has_value(), c.parsed.has_value());
        if (got) {
            EXPECT_EQ(got->pid, c.parsed->first);
            EXPECT_EQ(got->agent_id, c.parsed->second);
        }
    }
}

// Both payloads are a single word with at most one line feed after it. Untag wants a pid above
// zero; a mode has to match its lower-case name byte for byte, so surrounding spaces, capitals or
// a trailing NUL refuse it.
TEST(SimkernelPayloads, UntagAndModePayloadGrammar) {
    struct untag_case {
        std::string payload;
        std::optional<int32_t> pid;
    };
    // A lone line feed leaves no digits once it is taken off, so it is refused like the empty
    // payload.
    for (const untag_case& c : std::vector<untag_case>{{"812", 812},
                                                       {"812\n", 812},
                                                       {"1", 1},
                                                       {"0", std::nullopt},
                                                       {"-1", std::nullopt},
                                                       {"812 ", std::nullopt},
                                                       {"812 2", std::nullopt},
                                                       {"x", std::nullopt},
                                                       {"", std::nullopt},
                                                       {"\n", std::nullopt},
                                                       {"99999999999", std::nullopt}}) {
        SCOPED_TRACE(escaped(c.payload));
        EXPECT_EQ(parse_untag_payload(c.payload), c.pid);
    }
    struct mode_case {
        std::string payload;
        std::optional<sim_mode> mode;
    };
    for (const mode_case& c : std::vector<mode_case>{{"phone", sim_mode::phone},
                                                     {"gaming", sim_mode::gaming},
                                                     {"gaming\n", sim_mode::gaming},
                                                     {"Phone", std::nullopt},
                                                     {"GAMING", std::nullopt},
                                                     {"gaming ", std::nullopt},
                                                     {" phone", std::nullopt},
                                                     {"phonegaming", std::nullopt},
                                                     {"turbo", std::nullopt},
                                                     {"phone\0"s, std::nullopt},
                                                     {"", std::nullopt}}) {
        SCOPED_TRACE(escaped(c.payload));
        EXPECT_EQ(parse_mode_payload(c.payload), c.mode);
    }
}

TEST(SimkernelAgents, AgentListParsing) {
    std::string error;
    // Commas, spaces and tabs all separate entries, and several in a row count as one separator.
    // Ids may be negative, and the order of the list is kept.
    auto list = parse_agent_list("5:mira:worker, 7:brood-00:sched\t-2:neg:x", error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(*list, (std::vector<agent>{
                         {5, "mira", "worker"}, {7, "brood-00", "sched"}, {-2, "neg", "x"}}));
    // An empty list is a success with no agents, which differs from the empty optional that
    // reports a bad list. A text made up of separators alone counts as empty too.
    list = parse_agent_list("", error);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    list = parse_agent_list(" , ", error);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());

    // One character over the longest name or role; the 31 characters tried at the end of the test
    // still pass.
    const std::string long_word(32, 'a');
    // Besides wrong field counts and empty fields, the rows cover an id one above the 32-bit
    // range, the same id used twice, and a control character inside a name.
    for (const std::string& bad : std::vector<std::string>{
             "mira", "1:mira", "x:mira:worker", "1::worker", "1:mira:", "1:mira:worker:extra",
             "2147483648:mira:worker", "1:mira:worker,1:other:sched", "1:" + long_word + ":worker",
             "1:mira:" + long_word, "1:mi\x01ra:worker"}) {
        SCOPED_TRACE(escaped(bad));
        // Without this the message left by the previous bad list would satisfy the check that this
        // one reports an error.
        error.clear();
        EXPECT_FALSE(parse_agent_list(bad, error));
        EXPECT_FALSE(error.empty());
    }
    const std::string longest(31, 'a');
    EXPECT_TRUE(parse_agent_list("1:" + longest + ":" + longest, error));
}

// Compares the text byte by byte and then reads it back through the daemon's parser, so a change
// to the format has to suit both. The mode line comes first and must not be taken for an agent.
TEST(SimkernelAgents, DefaultStatusTextIsReadByTheDaemonsGrammar) {
    sim_module module;
    EXPECT_EQ(module.status_text(), "mode phone\n"
                                    "1 brood-00 role=sched\n"
                                    "2 mira role=worker\n"
                                    "3 paintr role=render\n");
    EXPECT_EQ(agents_read_by_daemon(module.status_text()), default_agents());
}

TEST(SimkernelAgents, StatusTextFollowsTheStateAndOnlyAgentLinesReadAsAgents) {
    // Zero and negative ids are included on purpose: the daemon's parser has to return them
    // unchanged and in the order given.
    std::vector<agent> agents{{10, "mira", "worker"}, {0, "zero", "idle"}, {-3, "neg", "x"}};
    sim_module module(agents);
    // The last argument is the generation the handle was opened in; a newly built, loaded module
    // is at 1.
    EXPECT_EQ(module.write_file(sim_file::tag, "812 10", 1).error, 0);
    EXPECT_EQ(module.write_file(sim_file::tag, "7 0", 1).error, 0);
    EXPECT_EQ(module.write_file(sim_file::mode, "gaming", 1).error, 0);
    std::string text = module.status_text();
    EXPECT_TRUE(text.starts_with("mode gaming\n")) << text;
    // Tasks are listed by ascending pid and not in the order they were tagged: 812 was written
    // first, yet 7 comes first. With no process view given to the module, a dash stands where the
    // comm would be.
    EXPECT_TRUE(text.ends_with("task 7 0 -\ntask 812 10 -\n")) << text;
    EXPECT_EQ(agents_read_by_daemon(text), agents);
    EXPECT_EQ(module.file_text(sim_file::status), text);
    // What was written to the tag file is not read back from it; tags show up in the status text.
    EXPECT_EQ(module.file_text(sim_file::tag), "");
}

TEST(SimkernelFiles, OpenChecksAccessLoadAndDenial) {
    // The file, the access mode it is opened with and the errno expected, where 0 means the open
    // succeeds.
    struct open_case {
        sim_file file;
        int access_mode;
        int error;
    };
    // The three command files open for writing alone and the status file for reading alone. O_RDWR
    // is refused for tag, mode and status, since it asks for one access too many.
    const std::vector<open_case> cases = {
        {sim_file::tag, O_WRONLY, 0},        {sim_file::tag, O_RDONLY, EACCES},
        {sim_file::tag, O_RDWR, EACCES},     {sim_file::untag, O_WRONLY, 0},
        {sim_file::untag, O_RDONLY, EACCES}, {sim_file::mode, O_WRONLY, 0},
        {sim_file::mode, O_RDONLY, EACCES},  {sim_file::mode, O_RDWR, EACCES},
        {sim_file::status, O_RDONLY, 0},     {sim_file::status, O_WRONLY, EACCES},
        {sim_file::status, O_RDWR, EACCES},
    };
    sim_module module;
    for (const open_case& c : cases) {
        SCOPED_TRACE(std::string(file_name(c.file)) + " access " + std::to_string(c.access_mode));
        EXPECT_EQ(module.open_file(c.file, c.access_mode), c.error);
    }
    // A denial hits an open whose access mode is right, and just for the file it was set on.
    module.set_deny(sim_file::mode, EPERM);
    EXPECT_EQ(module.open_file(sim_file::mode, O_WRONLY), EPERM);
    EXPECT_EQ(module.open_file(sim_file::tag, O_WRONLY), 0);
    // An unloaded module has no files, so ENOENT comes before any other answer, ahead of EACCES
    // for a wrong access mode and of the EPERM denial still set on the mode file.
    module.unload();
    for (const open_case& c : cases)
        EXPECT_EQ(module.open_file(c.file, c.access_mode), ENOENT);
    // Loading does not clear a denial; setting its errno to 0 does.
    module.load();
    EXPECT_EQ(module.open_file(sim_file::mode, O_WRONLY), EPERM);
    module.set_deny(sim_file::mode, 0);
    EXPECT_EQ(module.open_file(sim_file::mode, O_WRONLY), 0);
}

TEST(SimkernelFiles, WritesActAndEveryOneIsJournalledInOrder) {
    sim_module module;
    const uint64_t gen = module.generation();
    struct write_case {
        sim_file file;
        std::string payload;
        int error;
    };
    // The rows share one module and build on each other: 812 is tagged with agent 2, moved to
    // agent 3 and then untagged, so their order matters. Agent 9 does not exist, which is why a
    // well-formed payload is refused there.
    const std::vector<write_case> writes = {
        {sim_file::tag, "812 2", 0},
        {sim_file::tag, "812 3", 0},
        {sim_file::tag, "813 9", EINVAL},
        {sim_file::tag, "814 mira", EINVAL},
        {sim_file::untag, "900", 0},
        {sim_file::untag, "812", 0},
        {sim_file::untag, "0", EINVAL},
        {sim_file::mode, "gaming\n", 0},
        {sim_file::mode, "turbo", EINVAL},
        {sim_file::tag, "5 1\n", 0},
        {sim_file::mode, "a\"b\\c\x01", EINVAL},
    };
    for (const write_case& w : writes) {
        SCOPED_TRACE(escaped(w.payload));
        write_result result = module.write_file(w.file, w.payload, gen);
        EXPECT_EQ(result.error, w.error);
        // An accepted write reports its whole length, the line feed included: "gaming\n" counts 7
        // bytes. A refused one reports 0.
        EXPECT_EQ(result.count, w.error == 0 ? w.payload.size() : 0u);
    }
    // The sequence number goes up for refused writes as well. Untagging a pid that holds no tag
    // succeeds, and the entry says so in parentheses.
    EXPECT_EQ(journal_lines(module), (std::vector<std::string>{
                                         R"(1 tag "812 2" -> ok 5)",
                                         R"(2 tag "812 3" -> ok 5)",
                                         R"(3 tag "813 9" -> EINVAL)",
                                         R"(4 tag "814 mira" -> EINVAL)",
                                         R"(5 untag "900" -> ok 3 (not tagged))",
                                         R"(6 untag "812" -> ok 3)",
                                         R"(7 untag "0" -> EINVAL)",
                                         R"(8 mode "gaming\x0a" -> ok 7)",
                                         R"(9 mode "turbo" -> EINVAL)",
                                         R"(10 tag "5 1\x0a" -> ok 4)",
                                         R"(11 mode "a\x22b\x5cc\x01" -> EINVAL)",
                                     }));
    // Just "5 1" is left: 812 was removed by the sixth write, and 813 and 814 were refused before
    // they could be stored.
    EXPECT_EQ(module.tags(), (std::map<int32_t, int32_t>{{5, 1}}));
    EXPECT_EQ(module.mode(), sim_mode::gaming);
}

// A write is one command shorter than 32 bytes, whatever its numbers' leading zeros.
TEST(SimkernelFiles, AWriteOf32BytesOrMoreIsRefused) {
    sim_module module;
    // Leading zeros make a payload longer without changing its numbers, so the length is the one
    // thing that can refuse it.
    auto zeros = [](size_t count) { return std::string(count, '0'); };
    struct length_case {
        sim_file file;
        std::string payload;
        int error;
    };
    // For a tag, 26 zeros and the 5 bytes of "812 2" make 31 bytes and pass, while 27 zeros make
    // 32 and fail. A line feed counts towards the length, so adding one to the 31-byte payload is
    // enough to have it refused.
    for (const length_case& c : std::vector<length_case>{
             {sim_file::tag, zeros(26) + "812 2", 0},
             {sim_file::tag, zeros(25) + "812 2\n", 0},
             {sim_file::tag, zeros(27) + "812 2", EINVAL},
             {sim_file::tag, zeros(26) + "812 2\n", EINVAL},
             {sim_file::untag, zeros(28) + "812", 0},
             {sim_file::untag, zeros(29) + "812", EINVAL},
         }) {
        SCOPED_TRACE(escaped(c.payload));
        // Checks the table itself: accepted rows must be 31 bytes long and refused ones 32, or the
        // test would no longer sit right at the limit.
        ASSERT_EQ(c.payload.size(), c.error == 0 ? 31u : 32u);
        EXPECT_EQ(module.write_file(c.file, c.payload, module.generation()).error, c.error);
    }
}

// Between its quotes a payload shows printable ASCII as itself, but the quote and the backslash
// are escaped like every other byte: the quotes always close it, and `\x` always escapes.
TEST(SimkernelFiles, JournalPayloadsAreEscapedUnambiguously) {
    struct payload_case {
        std::string payload, shown;
    };
    // The fourth row holds four plain characters, a backslash and then x41. Its backslash becomes
    // \x5c, so it cannot be mistaken for an escaped byte 0x41. The last row needs the `s` suffix
    // to keep its leading NUL.
    for (const payload_case& c : std::vector<payload_case>{
             {"812 2", "812 2"},
             {"~ !#[]{}", "~ !#[]{}"},
             {"\"\\\n\r\t", R"(\x22\x5c\x0a\x0d\x09)"},
             {"\\x41", R"(\x5cx41)"},
             {"\0\x1f\x7f\x80\xff"s, R"(\x00\x1f\x7f\x80\xff)"},
         }) {
        SCOPED_TRACE(escaped(c.payload));
        // The entry is built by hand and not written to a module, so nothing but the formatting is
        // under test here.
        EXPECT_EQ(format_journal_entry({3, sim_file::mode, c.payload, EINVAL, 0, false}),
                  "3 mode \"" + c.shown + "\" -> EINVAL");
    }
}

TEST(SimkernelFiles, HandlesFromBeforeAnUnloadAreStale) {
    sim_module module;
    // A handle is known by the generation it was opened in. Unloading raises the module's
    // generation by one, and a read or write that brings an older number gets EIO.
    const uint64_t before = module.generation();
    module.unload();
    EXPECT_FALSE(module.loaded());
    EXPECT_EQ(module.write_file(sim_file::tag, "812 2", before).error, EIO);
    EXPECT_EQ(module.read_error(sim_file::status, before), EIO);
    module.load();
    // Loaded again, the old handle stays stale; one opened now works.
    EXPECT_EQ(module.write_file(sim_file::tag, "812 2", before).error, EIO);
    EXPECT_EQ(module.read_error(sim_file::status, before), EIO);
    EXPECT_EQ(module.write_file(sim_file::tag, "812 2", module.generation()).error, 0);
    EXPECT_EQ(module.read_error(sim_file::status, module.generation()), 0);
    // Stale writes are refused but still journalled, and they use up sequence numbers 1 and 2.
    EXPECT_EQ(journal_lines(module),
              (std::vector<std::string>{R"(1 tag "812 2" -> EIO)", R"(2 tag "812 2" -> EIO)",
                                        R"(3 tag "812 2" -> ok 5)"}));
    // Loading a loaded module or unloading an unloaded one changes nothing.
    uint64_t gen = module.generation();
    module.load();
    EXPECT_EQ(module.generation(), gen);
    // Two unloads in a row raise the generation once, because the second finds the module already
    // unloaded.
    module.unload();
    module.unload();
    EXPECT_EQ(module.generation(), gen + 1);
}

TEST(SimkernelFaults, CountedFailuresRefuseThenClear) {
    sim_module module;
    const uint64_t gen = module.generation();
    // The count is the number of writes to refuse. Each refused write to this file takes one off,
    // and writes to other files leave the count alone.
    module.set_fail(sim_file::tag, EINVAL, 2);
    EXPECT_EQ(module.write_file(sim_file::tag, "812 2", gen).error, EINVAL);
    EXPECT_EQ(module.faults_of(sim_file::tag).fail_left, 1);
    EXPECT_EQ(module.write_file(sim_file::untag, "812", gen).error, 0) << "other files unaffected";
    EXPECT_EQ(module.write_file(sim_file::tag, "812 2", gen).error, EINVAL);
    EXPECT_TRUE(module.tags().empty()) << "a refused write does not act";
    EXPECT_EQ(module.write_file(sim_file::tag, "812 2", gen).error, 0);
    // When the count runs out the whole fault returns to its default, the errno included, so no
    // trace of it is left for later writes.
    EXPECT_EQ(module.faults_of(sim_file::tag), file_faults{});

    // A count of -1 does not run out. For the status file the failure comes from read_error, since
    // that file is read and not written.
    module.set_fail(sim_file::status, ENODEV, -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(module.read_error(sim_file::status, gen), ENODEV);
    module.set_fail(sim_file::status, 0, 0);
    EXPECT_EQ(module.read_error(sim_file::status, gen), 0);
}

TEST(SimkernelFaults, ShortWritesReportFewerBytesButActOnTheWholePayload) {
    sim_module module;
    const uint64_t gen = module.generation();
    // The limit changes the count that is reported and nothing else: the reply says 2 of 5 bytes,
    // yet the tag is stored. A caller that sent the remaining bytes again would be making a
    // second, separate write.
    module.set_short(sim_file::tag, 2);
    write_result result = module.write_file(sim_file::tag, "812 2", gen);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.count, 2u);
    EXPECT_EQ(module.tags(), (std::map<int32_t, int32_t>{{812, 2}}));
    // The count is the smaller of the limit and the payload's length, here 5 and not 10.
    module.set_short(sim_file::tag, 10);
    EXPECT_EQ(module.write_file(sim_file::tag, "813 2", gen).count, 5u)
        << "never more than offered";
    // A short-write limit does not turn a bad payload into an accepted one.
    EXPECT_EQ(module.write_file(sim_file::tag, "812 x", gen).error, EINVAL);
    // A limit of 0 is a limit like the others: the write acts and reports 0 bytes. Removing the
    // limit takes an empty optional.
    module.set_short(sim_file::tag, 0);
    EXPECT_EQ(module.write_file(sim_file::tag, "813 2", gen).count, 0u);
    // Number 4, because the refused "812 x" was journalled too.
    EXPECT_EQ(journal_lines(module).back(), R"(4 tag "813 2" -> ok 0)");
    module.set_short(sim_file::tag, std::nullopt);
    EXPECT_EQ(module.write_file(sim_file::tag, "814 2", gen).count, 5u);
}

TEST(SimkernelAgents, ReplacingAgentsDropsTagsOfVanishedIds) {
    sim_module module;
    const uint64_t gen = module.generation();
    ASSERT_EQ(module.write_file(sim_file::tag, "812 2", gen).error, 0);
    ASSERT_EQ(module.write_file(sim_file::tag, "813 3", gen).error, 0);
    // Tags are tied to agent ids and not to names. Id 3 goes from one name to another and 813
    // keeps its tag, while id 2 is gone from the list and 812 loses its own.
    module.set_agents({{3, "mira", "worker"}, {7, "paintr", "render"}});
    EXPECT_EQ(module.tags(), (std::map<int32_t, int32_t>{{813, 3}}));
    EXPECT_EQ(module.write_file(sim_file::tag, "814 2", gen).error, EINVAL);
    EXPECT_EQ(module.write_file(sim_file::tag, "814 7", gen).error, 0);
    module.set_agents({});
    EXPECT_TRUE(module.tags().empty());
    EXPECT_EQ(agents_read_by_daemon(module.status_text()).size(), 0u);
}

TEST(SimkernelFaults, ResetBringsBackTheStartStateButNotTheSequence) {
    // Starts unloaded and with an agent list of its own, to show that a reset returns to what the
    // constructor was given and not to the general defaults.
    sim_module module({{4, "solo", "all"}}, false);
    EXPECT_FALSE(module.loaded());
    module.load();
    const uint64_t gen = module.generation();
    module.write_file(sim_file::tag, "812 4", gen);
    module.write_file(sim_file::mode, "gaming", gen);
    module.set_agents({});
    module.set_delay(sim_file::status, 200);
    module.set_fail(sim_file::mode, EIO, -1);
    module.reset();
    EXPECT_FALSE(module.loaded());
    // A higher generation makes handles from before the reset stale, just as an unload does.
    EXPECT_GT(module.generation(), gen);
    EXPECT_EQ(module.agents(), (std::vector<agent>{{4, "solo", "all"}}));
    EXPECT_EQ(module.mode(), sim_mode::phone);
    EXPECT_TRUE(module.tags().empty());
    EXPECT_TRUE(module.journal().empty());
    for (sim_file file : ALL_FILES)
        EXPECT_EQ(module.faults_of(file), file_faults{});
    module.load();
    module.write_file(sim_file::mode, "phone", module.generation());
    // The two writes before the reset took numbers 1 and 2. The journal was emptied but the
    // numbering goes on, so a reader can tell the new entry from the old ones.
    EXPECT_EQ(module.journal().front().seq, 3u);
}

TEST(SimkernelFiles, JournalKeepsTheNewestEntries) {
    sim_module module;
    // Goes five entries over the bound, which pushes out numbers 1 to 5 and leaves 6 at the front.
    // Untagging a pid without a tag is accepted each time, so the writes need no preparation.
    for (size_t i = 0; i < JOURNAL_MAX + 5; ++i)
        module.write_file(sim_file::untag, "1", module.generation());
    EXPECT_EQ(module.journal().size(), JOURNAL_MAX);
    EXPECT_EQ(module.journal().front().seq, 6u);
    EXPECT_EQ(module.journal().back().seq, JOURNAL_MAX + 5);
}

// A write of any length costs the journal at most JOURNAL_PAYLOAD_MAX bytes: the entry keeps the
// payload's first bytes and says how many it left out, while the module still judges the whole.
TEST(SimkernelFiles, JournalKeepsTheHeadOfALongPayloadAndCountsTheRest) {
    sim_module module;
    // Exactly as long as the journal keeps, so nothing may be reported as left out.
    const std::string longest_kept(JOURNAL_PAYLOAD_MAX, '7');
    // With M for the kept length, this payload has 5 + 64 M bytes, so the entry keeps M and
    // reports 5 + 63 M as cut.
    const std::string longer = "812 2" + std::string(JOURNAL_PAYLOAD_MAX * 64, ' ');
    EXPECT_EQ(module.write_file(sim_file::untag, longest_kept, module.generation()).error, EINVAL);
    EXPECT_EQ(module.write_file(sim_file::tag, longer, module.generation()).error, EINVAL);
    ASSERT_EQ(module.journal().size(), 2u);
    const journal_entry& whole = module.journal().front();
    EXPECT_EQ(whole.payload, longest_kept);
    EXPECT_EQ(whole.cut, 0u);
    const journal_entry& cut = module.journal().back();
    EXPECT_EQ(cut.payload, longer.substr(0, JOURNAL_PAYLOAD_MAX));
    EXPECT_EQ(cut.cut, longer.size() - JOURNAL_PAYLOAD_MAX);
    EXPECT_EQ(journal_lines(module),
              (std::vector<std::string>{
                  "1 untag \"" + longest_kept + "\" -> EINVAL",
                  "2 tag \"" + longer.substr(0, JOURNAL_PAYLOAD_MAX) + "\" (+" +
                      std::to_string(longer.size() - JOURNAL_PAYLOAD_MAX) + " bytes) -> EINVAL"}));

    // A full journal of long writes holds no more than its bound of payload bytes.
    for (size_t i = 0; i < JOURNAL_MAX; ++i)
        module.write_file(sim_file::tag, longer, module.generation());
    // The JOURNAL_MAX long writes have pushed out the two earlier entries, so every entry now
    // holds a full head and the sum comes to the exact product.
    size_t held = 0;
    for (const journal_entry& entry : module.journal())
        held += entry.payload.size();
    EXPECT_EQ(held, JOURNAL_MAX * JOURNAL_PAYLOAD_MAX);
}

// A name has to match in capitals; a number is taken as it stands, but 0 and 4096 are out of
// range. Going the other way, an errno without a known name is shown as its number.
TEST(SimkernelErrnos, NamesAndNumbers) {
    EXPECT_EQ(errno_by_name("EINVAL"), EINVAL);
    EXPECT_EQ(errno_by_name("ENODEV"), ENODEV);
    EXPECT_EQ(errno_by_name("5"), 5);
    EXPECT_EQ(errno_by_name("einval"), std::nullopt);
    EXPECT_EQ(errno_by_name("0"), std::nullopt);
    EXPECT_EQ(errno_by_name("4096"), std::nullopt);
    EXPECT_EQ(errno_by_name(""), std::nullopt);
    EXPECT_EQ(errno_name(EACCES), "EACCES");
    EXPECT_EQ(errno_name(4000), "4000");
}

TEST(SimkernelControl, SingleLineRequests) {
    struct control_case {
        std::string request;
        std::string reply;
    };
    // The rows run in order on one module, and the checks after the loop rely on what the accepted
    // ones leave. A blank line gets an empty reply, neither OK nor ERR. FAIL without a file gets a
    // general hint, while FAIL with a file and nothing else gets the full form.
    const std::vector<control_case> cases = {
        {"PING", "OK pong\n"},
        {"ping\r", "OK pong\n"},
        {"  PING  ", "OK pong\n"},
        {"", ""},
        {"   ", ""},
        {"PING x", "ERR PING takes no arguments\n"},
        {"FROB", "ERR unknown command 'FROB' (try HELP)\n"},
        {"UNLOAD", "OK unloaded\n"},
        {"LOAD", "OK loaded\n"},
        {"FAIL", "ERR want: FAIL FILE ...\n"},
        {"FAIL tags EINVAL", "ERR unknown file 'tags'\n"},
        {"FAIL tag EWHAT", "ERR unknown errno 'EWHAT'\n"},
        {"FAIL tag EINVAL 0", "ERR COUNT is a number from 1\n"},
        {"FAIL tag", "ERR want: FAIL FILE ERRNO|off [COUNT]\n"},
        {"FAIL tag EINVAL 2", "OK\n"},
        {"DENY mode", "OK\n"},
        {"DENY mode EACCES EPERM", "ERR want: DENY FILE [ERRNO]|off\n"},
        {"SHORT status 2", "ERR status is not written\n"},
        {"SHORT tag", "ERR want: SHORT FILE BYTES|off\n"},
        {"SHORT tag -1", "ERR BYTES is a number from 0\n"},
        {"SHORT tag 3", "OK\n"},
        {"DELAY status 60001", "ERR MS is a number from 0 to 60000\n"},
        {"DELAY status 250", "OK\n"},
        {"AGENTS 1:mira", "ERR agent '1:mira' is not ID:NAME:ROLE\n"},
        {"AGENTS 5:mira:worker,6:brood-00:sched", "OK 2 agents\n"},
        {"RESET now", "ERR RESET takes no arguments\n"},
    };
    sim_module module;
    for (const control_case& c : cases) {
        SCOPED_TRACE(c.request);
        control_reply reply = run_control_line(module, c.request);
        EXPECT_EQ(reply.text, c.reply);
        EXPECT_FALSE(reply.close);
    }
    // What the accepted requests above left behind.
    EXPECT_EQ(module.faults_of(sim_file::tag).fail_errno, EINVAL);
    EXPECT_EQ(module.faults_of(sim_file::tag).fail_left, 2);
    EXPECT_EQ(module.faults_of(sim_file::tag).short_bytes, 3u);
    // DENY was sent without an errno, and EACCES is what it then uses.
    EXPECT_EQ(module.faults_of(sim_file::mode).deny_errno, EACCES);
    EXPECT_EQ(module.faults_of(sim_file::status).delay_ms, 250);
    EXPECT_EQ(module.agents(),
              (std::vector<agent>{{5, "mira", "worker"}, {6, "brood-00", "sched"}}));

    // Each `off` clears one kind of fault. The tag file had both a failure and a short write set,
    // so it takes two of these requests to bring it back to its defaults.
    for (const char* off : {"FAIL tag off", "DENY mode off", "SHORT tag off", "DELAY status off"})
        EXPECT_EQ(run(module, off), "OK\n") << off;
    for (sim_file file : ALL_FILES)
        EXPECT_EQ(module.faults_of(file), file_faults{}) << file_name(file);

    // AGENTS without a list empties the list; it is RESET that brings the default agents back.
    EXPECT_EQ(run(module, "AGENTS"), "OK 0 agents\n");
    EXPECT_TRUE(module.agents().empty());
    EXPECT_EQ(run(module, "RESET"), "OK reset\n");
    EXPECT_EQ(module.agents(), default_agents());

    // Closing is told through the flag and not through any text, so the reply to this request is
    // empty.
    control_reply quit = run_control_line(module, "quit");
    EXPECT_TRUE(quit.close);
    EXPECT_EQ(quit.text, "");
}

// HELP shows every request of the one list with its arguments; each listed word is a request
// (in any case), and only those that change the module are taken as changing it (and logged).
TEST(SimkernelControl, RequestsAreListedOnceForHelpDispatchAndLogging) {
    sim_module module;
    EXPECT_EQ(run(module, "HELP"),
              "OK PING HELP STATE STATUS JOURNAL UNLOAD LOAD AGENTS [ID:NAME:ROLE...] PARAM NAME "
              "[VALUE] FAIL FILE ERRNO|off [COUNT] DENY FILE [ERRNO]|off SHORT FILE BYTES|off "
              "DELAY FILE MS|off RESET QUIT\n");
    for (const control_request_form& form : CONTROL_REQUESTS) {
        SCOPED_TRACE(form.word);
        std::string lower(form.word);
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // Compares addresses: the lookup has to return the entry in the list itself and not merely
        // an equal one.
        EXPECT_EQ(find_control_request(lower), &form);
        // The words are sent without arguments, so several of them get an error about their form.
        // The one reply ruled out is that the word is unknown.
        EXPECT_FALSE(run(module, form.word).starts_with("ERR unknown command"));
    }
    // The beginning of a request's word does not count as the request.
    EXPECT_EQ(find_control_request("PIN"), nullptr);
    EXPECT_EQ(find_control_request(""), nullptr);

    struct logged_case {
        std::string line;
        bool changes;
    };
    // The first word decides, whatever follows it: "QUIT now" does not count as a change, while
    // "PARAM agents" does, although without a value it just shows the list. An unknown word counts
    // as a change and a blank line does not.
    const std::vector<logged_case> cases{
        {"PING", false},        {"ping\r", false},   {" STATE", false},     {"status", false},
        {"JOURNAL", false},     {"HELP", false},     {"QUIT now", false},   {"", false},
        {"UNLOAD", true},       {"load", true},      {"AGENTS", true},      {"PARAM agents", true},
        {"fail tag EIO", true}, {"DENY mode", true}, {"SHORT tag 1", true}, {"DELAY tag 1", true},
        {"RESET", true},        {"FROB", true},
    };
    for (const logged_case& c : cases)
        EXPECT_EQ(changes_state(c.line), c.changes) << c.line;
}

TEST(SimkernelControl, BlockRepliesCarryStateJournalAndStatus) {
    sim_module module;
    module.write_file(sim_file::tag, "812 2", module.generation());
    module.write_file(sim_file::mode, "turbo", module.generation());
    // The faults are set in a different order from the one STATE prints. The reply goes by file
    // (tag, untag, mode, status) and, for the mode file, puts the failure before the short write
    // although the latter was sent first.
    run(module, "FAIL untag ENODEV 3");
    run(module, "DENY status");
    run(module, "SHORT mode 1");
    run(module, "DELAY tag 100");
    run(module, "FAIL mode EIO");
    run(module, "UNLOAD");
    // The module is unloaded here and still answers in full; that one unload explains generation
    // 2. A failure set without a count shows as "always", and the journal line gives the number of
    // entries, the refused write included.
    EXPECT_EQ(run(module, "STATE"), "OK\n"
                                    "loaded no\n"
                                    "generation 2\n"
                                    "mode phone\n"
                                    "agent 1 brood-00 sched\n"
                                    "agent 2 mira worker\n"
                                    "agent 3 paintr render\n"
                                    "tag 812 2\n"
                                    "fault tag delay 100\n"
                                    "fault untag fail ENODEV 3\n"
                                    "fault mode fail EIO always\n"
                                    "fault mode short 1\n"
                                    "fault status deny EACCES\n"
                                    "journal 2\n"
                                    "END\n");
    EXPECT_EQ(run(module, "JOURNAL"), "OK\n"
                                      "1 tag \"812 2\" -> ok 5\n"
                                      "2 mode \"turbo\" -> EINVAL\n"
                                      "END\n");
    // The status text stands unchanged between the OK and END lines.
    EXPECT_EQ(run(module, "STATUS"), "OK\n" + module.status_text() + "END\n");
    EXPECT_EQ(run(module, "RESET"), "OK reset\n");
    EXPECT_EQ(run(module, "JOURNAL"), "OK\nEND\n");
}

TEST(SimkernelControl, LineReaderCutsAtLineFeedsAndRefusesOverlongLines) {
    // Bytes may arrive split at any point. next_line gives nothing until a line feed has come in,
    // and it leaves a carriage return in the line, which run_control_line accepts. last_line hands
    // over the unfinished rest once and leaves the reader empty for the steps below.
    line_reader reader;
    reader.feed("PI");
    EXPECT_EQ(reader.next_line(), std::nullopt);
    reader.feed("NG\nSTATE\r\nJOUR");
    EXPECT_EQ(reader.next_line(), "PING");
    EXPECT_EQ(reader.next_line(), "STATE\r");
    EXPECT_EQ(reader.next_line(), std::nullopt);
    EXPECT_EQ(reader.last_line(), "JOUR");
    EXPECT_EQ(reader.last_line(), std::nullopt);

    // A line one byte too long, arriving in pieces, is refused once; the next line is read.
    sim_module module;
    // Exactly the limit and no line feed yet: this may still become a valid line, so the reader
    // has to wait.
    reader.feed(std::string(CONTROL_LINE_MAX, 'x'));
    EXPECT_EQ(reader.next_line(), std::nullopt);
    // One byte more and the line can no longer be valid, so the refusal comes at once and does not
    // wait for a line feed.
    reader.feed("x");
    std::optional<std::string> refused = reader.next_line();
    ASSERT_TRUE(refused);
    EXPECT_EQ(run(module, *refused), "ERR line too long\n");
    // These bytes still belong to the refused line and are dropped. Its line feed ends the
    // dropping without a second refusal, so the next thing read is PING.
    reader.feed(std::string(100, 'y'));
    EXPECT_EQ(reader.next_line(), std::nullopt);
    reader.feed("\nPING\n");
    EXPECT_EQ(reader.next_line(), "PING");

    // A whole overlong line in one piece, and a line of exactly the limit.
    reader.feed(std::string(CONTROL_LINE_MAX + 1, 'z') + "\n" + std::string(CONTROL_LINE_MAX, 'w') +
                "\n");
    refused = reader.next_line();
    ASSERT_TRUE(refused);
    EXPECT_EQ(run(module, *refused), "ERR line too long\n");
    EXPECT_EQ(reader.next_line(), std::string(CONTROL_LINE_MAX, 'w'));
}

namespace {
// Processes as a test lays them out: pid (in the simulator's namespace) -> start time and
// comm, some of them in a child pid namespace under another number. The writer or reader
// CHILD_NS_VIEWER is in that namespace.
constexpr int32_t CHILD_NS_VIEWER = 900;
struct fake_process {
    uint64_t start_time;
    std::string comm;
    std::optional<int32_t> child_ns_pid; // its pid in the child namespace, if it is there
};
class fake_processes : public process_view {
  public:
    // Keyed by the pid in the simulator's namespace. Tests edit it directly to let a process
    // start, exit or have its pid taken over.
    std::map<int32_t, fake_process> table;

    // Finds the process that the viewer means by this number and returns it under its pid in the
    // simulator's namespace, with its start time. For CHILD_NS_VIEWER, 7 leads to the task with
    // pid 813.
    std::optional<task_ref> resolve(int32_t pid, int32_t viewer) const override {
        for (const auto& [global, p] : table) {
            // An empty child pid compares unequal to every number, so a process outside the child
            // namespace cannot be named from inside it.
            bool named = viewer == CHILD_NS_VIEWER ? p.child_ns_pid == pid : global == pid;
            if (named) return task_ref{global, p.start_time};
        }
        return std::nullopt;
    }
    // The start time has to match as well as the pid. This is how a process that took over an old
    // pid is told apart from the one that was tagged.
    bool alive(const task_ref& task) const override {
        auto found = table.find(task.pid);
        return found != table.end() && found->second.start_time == task.start_time;
    }
    // Empty when the viewer cannot see the task. The lookup for the child viewer throws if the pid
    // is not in the table, so a caller has to make sure that the task is alive first; the same
    // goes for comm.
    std::optional<int32_t> pid_seen_by(const task_ref& task, int32_t viewer) const override {
        if (viewer != CHILD_NS_VIEWER) return task.pid;
        return table.at(task.pid).child_ns_pid;
    }
    std::string comm(const task_ref& task) const override { return table.at(task.pid).comm; }
};
} // namespace

// Resolving pids as the kernel does: ESRCH for a pid no process has, the task (by comm) in
// the status, a later process given the same pid never inheriting the tag, the writer's and
// the reader's pid namespaces, and a bounded table.
TEST(SimkernelProcesses, TagsHoldTasksNotNumbers) {
    // Declared before the module, which is given its address, so it is destroyed after it.
    fake_processes processes;
    processes.table = {{812, {100, "player", std::nullopt}},
                       {813, {101, "inner", 7}},
                       {814, {102, "odd\\na\nme", std::nullopt}}};
    sim_module module(default_agents(), true, &processes);

    // With a process view an unknown pid is an error for untag as well. Without one, as in the
    // tests above, untagging a pid that holds no tag succeeds.
    EXPECT_EQ(module.write_file(sim_file::tag, "4000 2", 1).error, ESRCH);
    EXPECT_EQ(module.write_file(sim_file::untag, "4000", 1).error, ESRCH);
    EXPECT_EQ(module.write_file(sim_file::tag, "812 9", 1).error, EINVAL) << "no agent 9";
    EXPECT_EQ(module.write_file(sim_file::tag, "812 2", 1).error, 0);
    // The writer in the child namespace names 813 as 7.
    EXPECT_EQ(module.write_file(sim_file::tag, "7 3", 1, CHILD_NS_VIEWER).error, 0);
    EXPECT_TRUE(module.status_text().ends_with("task 812 2 player\ntask 813 3 inner\n"))
        << module.status_text();
    // A comm's line feed and backslash are escaped, as the module's seq_escape_str does.
    EXPECT_EQ(module.write_file(sim_file::tag, "814 1", 1).error, 0);
    EXPECT_NE(module.status_text().find("\ntask 814 1 odd\\\\na\\nme\n"), std::string::npos)
        << module.status_text();
    EXPECT_EQ(module.write_file(sim_file::untag, "814", 1).error, 0);
    // 812 has no pid in the child namespace and is left out, so the last agent's line comes right
    // before the one task line. 813 appears there under its number 7.
    EXPECT_TRUE(module.status_text(CHILD_NS_VIEWER).ends_with("render\ntask 7 3 inner\n"))
        << "a reader sees only its namespace's tasks, by their pids there";

    // 812 exits and its pid goes to another process: the tag is gone, not passed on.
    processes.table[812] = {200, "newcomer", std::nullopt};
    EXPECT_EQ(module.tags(), (std::map<int32_t, int32_t>{{813, 3}}));
    EXPECT_EQ(module.status_text().find("812"), std::string::npos) << module.status_text();
    EXPECT_EQ(module.write_file(sim_file::untag, "812", 1).error, 0);
    EXPECT_TRUE(module.journal().back().noop) << "the newcomer was never tagged";

    // The table is bounded; a task already tagged may still take another agent.
    const int32_t room = static_cast<int32_t>(TASK_TABLE_MAX - module.tags().size());
    for (int32_t pid = 10000; pid < 10000 + room; ++pid) {
        processes.table[pid] = {1, "filler", std::nullopt};
        ASSERT_EQ(module.write_file(sim_file::tag, std::to_string(pid) + " 1", 1).error, 0);
    }
    ASSERT_EQ(module.tags().size(), TASK_TABLE_MAX);
    processes.table[812] = {300, "late", std::nullopt};
    // 812 is alive but holds no tag, so it would need a new place and gets ENOSPC. Giving 10000
    // another agent reuses the place it has.
    EXPECT_EQ(module.write_file(sim_file::tag, "812 1", 1).error, ENOSPC);
    EXPECT_EQ(module.write_file(sim_file::tag, "10000 2", 1).error, 0);
    // The process just disappears, with no untag written. The next tag has to find its place free,
    // which it can do by checking which tasks are still alive.
    processes.table.erase(10001);
    EXPECT_EQ(module.write_file(sim_file::tag, "812 1", 1).error, 0) << "an exited task's room";
}

// The module's parameters as root writes them: a malformed agent list is refused and the old
// one kept; fail_writes fails every write of the three written files; status_padding adds
// "#" lines of exactly that many bytes after everything else.
TEST(SimkernelParameters, AgentsFailWritesAndPadding) {
    sim_module module;
    EXPECT_EQ(run(module, "PARAM agents 4:mira:worker,7:paintr:render"), "OK\n");
    EXPECT_EQ(run(module, "PARAM agents 4:mira"), "ERR EINVAL\n");
    EXPECT_EQ(module.set_parameter("agents", "4:mira:worker 7:paintr:render"), EINVAL)
        << "commas only, as the module reads the list";
    // Builds "1:a1:r,2:a2:r" and so on up to 17. Every entry is well formed and no id repeats, and
    // the list as a whole is still refused.
    std::string seventeen;
    for (int id = 1; id <= 17; ++id) {
        if (id > 1) seventeen += ',';
        seventeen.append(std::to_string(id)).append(":a").append(std::to_string(id)).append(":r");
    }
    EXPECT_EQ(module.set_parameter("agents", seventeen), EINVAL);
    // The first list has outlived all three refusals, and it is shown in the same form in which it
    // can be written.
    EXPECT_EQ(run(module, "PARAM agents"), "OK 4:mira:worker,7:paintr:render\n");
    EXPECT_EQ(module.set_parameter("agents", "5:solo:x\n"), 0) << "echo's line feed";
    EXPECT_EQ(run(module, "PARAM turbo 1"), "ERR unknown parameter 'turbo'\n");

    // The numbers as kstrtoint (fail_writes) and kstrtouint (status_padding) read them.
    struct number_case {
        std::string name, value;
        int error;
    };
    // A number too large for its type gives ERANGE, one that fits but is not allowed gives EINVAL.
    // Twenty nines followed by an x overflow 64 bits before the x is reached, hence ERANGE; ten
    // nines fit, so the x is what fails. status_padding is unsigned and refuses even "-0".
    for (const number_case& c : std::vector<number_case>{
             {"fail_writes", "+7", 0},
             {"fail_writes", "-0", 0},
             {"fail_writes", "-1", EINVAL},
             {"fail_writes", "4096", EINVAL},
             {"fail_writes", "2147483648", ERANGE},
             {"fail_writes", "-2147483649", ERANGE},
             {"fail_writes", "99999999999999999999x", ERANGE},
             {"fail_writes", "9999999999x", EINVAL},
             {"fail_writes", " 5", EINVAL},
             {"fail_writes", "+-5", EINVAL},
             {"fail_writes", "+", EINVAL},
             {"fail_writes", "", EINVAL},
             {"fail_writes", "5\n\n", EINVAL},
             {"status_padding", "+64\n", 0},
             {"status_padding", "-0", EINVAL},
             {"status_padding", "4294967296", ERANGE},
             {"status_padding", "1048577", EINVAL},
         }) {
        SCOPED_TRACE(c.name + " " + escaped(c.value));
        EXPECT_EQ(module.set_parameter(c.name, c.value), c.error);
    }
    // The last accepted value was "-0", which replaced the 7 from the first row; the refused rows
    // after it changed nothing.
    EXPECT_EQ(run(module, "PARAM fail_writes"), "OK 0\n") << "the last value taken";
    EXPECT_EQ(run(module, "PARAM status_padding"), "OK 64\n");
    EXPECT_EQ(run(module, "PARAM fail_writes 5"), "OK\n");
    // "812" is not a complete tag payload, yet the answer is EIO and not EINVAL: this fault is
    // applied before the payload is judged.
    for (sim_file file : {sim_file::tag, sim_file::untag, sim_file::mode})
        EXPECT_EQ(module.write_file(file, file == sim_file::mode ? "gaming" : "812", 1).error, EIO)
            << file_name(file);
    EXPECT_EQ(module.read_error(sim_file::status, 1), 0) << "status still reads";
    EXPECT_EQ(run(module, "PARAM fail_writes 0"), "OK\n");
    EXPECT_EQ(module.write_file(sim_file::mode, "gaming", 1).error, 0);

    // The sizes go from a single byte, too small for a "#" and a line feed, through 64 and 65 to
    // one that needs many lines.
    for (size_t padding : {1u, 2u, 64u, 65u, 5000u}) {
        // The padding from the round before is still set and would otherwise end up in the plain
        // text.
        module.set_parameter("status_padding", "0");
        const std::string plain = module.status_text();
        ASSERT_EQ(module.set_parameter("status_padding", std::to_string(padding)), 0);
        const std::string padded = module.status_text();
        ASSERT_TRUE(padded.starts_with(plain));
        std::string tail = padded.substr(plain.size());
        EXPECT_EQ(tail.size(), padding);
        // Steps from the start of one line to the start of the next, to check that each begins
        // with "#".
        for (size_t at = 0; at < tail.size(); at = tail.find('\n', at) + 1) {
            EXPECT_EQ(tail[at], '#') << padding;
            // Needed to end the loop when the tail's last line has no line feed: find would return
            // npos, adding 1 wraps it to 0, and the scan would start over without end.
            if (tail.find('\n', at) == std::string::npos) break;
        }
    }
    // The padding of 5000 is still set here, so the 0 read afterwards shows that a reset covers
    // the parameters too.
    EXPECT_EQ(run(module, "RESET"), "OK reset\n");
    EXPECT_EQ(run(module, "PARAM status_padding"), "OK 0\n");
}
