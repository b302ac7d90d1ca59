// A process's /proc/<pid>/stat line, as the pending queue reads a process's start time.
//
// The input is read twice. As it is: beyond the sanitizers, a start time found is a number the
// text holds after its last ')'. And as the parts of a well-formed line that the harness puts
// together: a command name of any bytes but NUL (blanks, parentheses and line feeds included),
// nineteen fields of any non-blank bytes, the start time, and any tail of further fields; the
// parser must find exactly that start time, and nothing once the line is cut before it.

#include "process.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>

namespace {
void fail(const char* what) {
    fprintf(stderr, "fuzz_proc_stat: %s\n", what);
    abort();
}

// Fields 3 to 21 of a stat line.
constexpr int FIELDS_BEFORE_START_TIME = 19;

// A field of 1 to 20 bytes that are neither blank, line feed nor ')'.
std::string take_field(FuzzedDataProvider& input) {
    std::string field = input.ConsumeRandomLengthString(20);
    for (char& c : field)
        if (c == ' ' || c == '\n' || c == ')' || c == '\0') c = '0';
    return field.empty() ? "0" : field;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (std::optional<uint64_t> start = parse_start_time(raw)) {
        std::string_view after_name = raw.substr(raw.rfind(')'));
        if (after_name.find(std::to_string(*start)) == std::string_view::npos)
            fail("a start time the text does not hold after the name");
    }

    FuzzedDataProvider input(data, size);
    std::string name = input.ConsumeRandomLengthString(64);
    for (char& c : name)
        if (c == '\0') c = ')';
    std::string line = std::to_string(input.ConsumeIntegral<int32_t>()) + " (" + name + ")";
    for (int field = 0; field < FIELDS_BEFORE_START_TIME; ++field)
        line += " " + take_field(input);
    const size_t before_start = line.size();
    uint64_t start = input.ConsumeIntegral<uint64_t>();
    line += " " + std::to_string(start);
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
        break;
    case 1:
        line += "\n";
        break;
    default:
        line += " " + take_field(input) + " " + take_field(input) + "\n";
        break;
    }
    if (parse_start_time(line) != start) fail("the start time of a well-formed line is missed");
    if (parse_start_time(std::string_view(line).substr(0, before_start)))
        fail("a start time found in a line cut before it");
    return 0;
}
