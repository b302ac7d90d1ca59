// The fields of a /proc/<pid>/status text the daemon judges by (State:, Uid:, Gid:, Threads:,
// NSpid:), as the access policy and the pid namespace check read them.
//
// The input is read twice. As it is: beyond the sanitizers, fields found are written back as a
// status text of their own, which must read back the same. And as the parts of a status text
// that the harness puts together: the three lines with values and separators (tabs, blanks) of
// its choosing, with Gid: and Threads:, among other lines ("Name:" with any bytes, keys that
// begin like the three but are others); the parser must find exactly those values, and nothing
// without the Uid: line.

#include "fuzz_support.h"
#include "process.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string_view>
#include <utility>

namespace {
NO_COVERAGE_FEEDBACK bool same_fields(const status_fields& a, const status_fields& b) {
    return a.zombie == b.zombie && a.real_uid == b.real_uid && a.effective_uid == b.effective_uid &&
           a.saved_uid == b.saved_uid && a.effective_gid == b.effective_gid &&
           a.threads == b.threads && a.namespace_levels == b.namespace_levels;
}

// A text written back holds one NSpid: field per level, and a level needs two bytes of the input
// (a separator and a digit): written with a tab and a number of at most five digits, an input of
// up to 8 KB fits.
using rendered_text = fixed_text<64 + 6 * 4096>;

NO_COVERAGE_FEEDBACK void render(const status_fields& fields, rendered_text& text) {
    text.clear();
    text << (fields.zombie ? "State:\tZ (zombie)\n" : "State:\tS (sleeping)\n");
    text << "Uid:\t" << fields.real_uid << '\t' << fields.effective_uid << '\t' << fields.saved_uid
         << "\t0\n";
    if (fields.effective_gid) text << "Gid:\t0\t" << *fields.effective_gid << "\t0\t0\n";
    if (fields.threads > 0) text << "Threads:\t" << fields.threads << '\n';
    text << "NSpid:";
    for (int level = 0; level < fields.namespace_levels; ++level)
        text << '\t' << level + 1;
    text << '\n';
}

// One to three blanks or tabs.
template <size_t CAPACITY>
NO_COVERAGE_FEEDBACK void add_separator(FuzzedDataProvider& input, fixed_text<CAPACITY>& line) {
    for (int n = input.ConsumeIntegralInRange(1, 3); n > 0; --n)
        line << (input.ConsumeBool() ? '\t' : ' ');
}

// The lines of a status text put together: Name:, State:, Uid:, three look-alike keys, NSpid:,
// Gid:, Threads:.
constexpr size_t LINES = 9;
constexpr size_t NAME_TAKEN_MAX = 32;
using status_line = fixed_text<128>;
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (std::optional<status_fields> fields = parse_status_fields(raw)) {
        if (fields->namespace_levels < 0) fail("a negative count of namespace levels");
        static rendered_text again;
        render(*fields, again);
        std::optional<status_fields> reread = parse_status_fields(again.view());
        if (!reread || !same_fields(*reread, *fields))
            fail("the fields written back do not read back the same");
    }

    FuzzedDataProvider input(data, size);
    status_fields expected;
    expected.zombie = input.ConsumeBool();
    uid_t* uids[] = {&expected.real_uid, &expected.effective_uid, &expected.saved_uid};
    for (uid_t* uid : uids)
        *uid = input.ConsumeIntegral<uint32_t>();
    expected.namespace_levels = input.ConsumeIntegralInRange(0, 5);
    expected.effective_gid = input.ConsumeIntegral<uint32_t>();
    expected.threads = input.ConsumeIntegralInRange(1, 1000);
    status_line lines[LINES];
    lines[0] << "Name:\t";
    consume_random_length_text(input, NAME_TAKEN_MAX, lines[0]);
    for (char* c = lines[0].data(); c != lines[0].data() + lines[0].size(); ++c)
        if (*c == '\n') *c = ' ';
    lines[1] << "State:";
    add_separator(input, lines[1]);
    lines[1] << (expected.zombie ? "Z (zombie)" : "R (running)");
    lines[2] << "Uid:";
    for (uid_t uid : {expected.real_uid, expected.effective_uid, expected.saved_uid}) {
        add_separator(input, lines[2]);
        lines[2] << uid;
    }
    add_separator(input, lines[2]);
    lines[2] << '0';
    lines[3] << "Uidx:\t7\t7\t7\t7";
    lines[4] << "Statex:\tZ";
    lines[5] << "NSpidx:\t1 2 3 4 5 6";
    lines[6] << "NSpid:";
    for (int level = 0; level < expected.namespace_levels; ++level) {
        add_separator(input, lines[6]);
        lines[6] << input.ConsumeIntegral<uint32_t>();
    }
    lines[7] << "Gid:";
    for (uint32_t gid :
         {uint32_t{0}, uint32_t{*expected.effective_gid}, uint32_t{0}, uint32_t{0}}) {
        add_separator(input, lines[7]);
        lines[7] << gid;
    }
    lines[8] << "Threads:";
    add_separator(input, lines[8]);
    lines[8] << expected.threads;
    // The lines in an order of the input's choosing.
    size_t order[LINES] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t i = LINES - 1; i > 0; --i)
        std::swap(order[i], order[input.ConsumeIntegralInRange<size_t>(0, i)]);
    fixed_text<LINES*(128 + 1)> text, without_uid;
    for (size_t line : order) {
        text << lines[line].view() << '\n';
        if (line != 2) without_uid << lines[line].view() << '\n';
    }
    std::optional<status_fields> found = parse_status_fields(text.view());
    if (!found || !same_fields(*found, expected)) fail("the fields of a status text are misread");
    if (parse_status_fields(without_uid.view()))
        fail("fields found in a text without its Uid: line");
    return 0;
}
