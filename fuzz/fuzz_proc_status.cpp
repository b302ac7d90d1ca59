// The fields of a /proc/<pid>/status text the daemon judges by (State:, Uid:, NSpid:), as the
// access policy and the pid namespace check read them.
//
// The input is read twice. As it is: beyond the sanitizers, fields found are written back as a
// status text of their own, which must read back the same. And as the parts of a status text
// that the harness puts together: the three lines with values and separators (tabs, blanks) of
// its choosing, among other lines ("Name:" with any bytes, keys that begin like the three but
// are others); the parser must find exactly those values, and nothing without the Uid: line.

#include "process.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <vector>

namespace {
void fail(const char* what) {
    fprintf(stderr, "fuzz_proc_status: %s\n", what);
    abort();
}

bool same_fields(const status_fields& a, const status_fields& b) {
    return a.zombie == b.zombie && a.real_uid == b.real_uid && a.effective_uid == b.effective_uid &&
           a.saved_uid == b.saved_uid && a.namespace_levels == b.namespace_levels;
}

std::string rendered(const status_fields& fields) {
    std::string text = fields.zombie ? "State:\tZ (zombie)\n" : "State:\tS (sleeping)\n";
    text += "Uid:\t" + std::to_string(fields.real_uid) + "\t" +
            std::to_string(fields.effective_uid) + "\t" + std::to_string(fields.saved_uid) +
            "\t0\nNSpid:";
    for (int level = 0; level < fields.namespace_levels; ++level)
        text += "\t" + std::to_string(level + 1);
    return text + "\n";
}

// One to three blanks or tabs.
std::string separator(FuzzedDataProvider& input) {
    std::string out;
    for (int n = input.ConsumeIntegralInRange(1, 3); n > 0; --n)
        out += input.ConsumeBool() ? '\t' : ' ';
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (std::optional<status_fields> fields = parse_status_fields(raw)) {
        if (fields->namespace_levels < 0) fail("a negative count of namespace levels");
        std::optional<status_fields> reread = parse_status_fields(rendered(*fields));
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
    std::string name = input.ConsumeRandomLengthString(32);
    for (char& c : name)
        if (c == '\n') c = ' ';
    std::vector<std::string> lines = {
        "Name:\t" + name,
        std::string("State:") + separator(input) + (expected.zombie ? "Z (zombie)" : "R (running)"),
        "Uid:" + separator(input) + std::to_string(expected.real_uid) + separator(input) +
            std::to_string(expected.effective_uid) + separator(input) +
            std::to_string(expected.saved_uid) + separator(input) + "0",
        "Uidx:\t7\t7\t7\t7",
        "Statex:\tZ",
        "NSpidx:\t1 2 3 4 5 6",
    };
    std::string nspid = "NSpid:";
    for (int level = 0; level < expected.namespace_levels; ++level)
        nspid += separator(input) + std::to_string(input.ConsumeIntegral<uint32_t>());
    lines.push_back(nspid);
    // The lines in an order of the input's choosing.
    for (size_t i = lines.size() - 1; i > 0; --i)
        std::swap(lines[i], lines[input.ConsumeIntegralInRange<size_t>(0, i)]);
    std::string text, without_uid;
    for (const std::string& line : lines) {
        text += line + "\n";
        if (!line.starts_with("Uid:")) without_uid += line + "\n";
    }
    std::optional<status_fields> found = parse_status_fields(text);
    if (!found || !same_fields(*found, expected)) fail("the fields of a status text are misread");
    if (parse_status_fields(without_uid)) fail("fields found in a text without its Uid: line");
    return 0;
}
