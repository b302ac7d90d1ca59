// A process's /proc/<pid>/stat line, as the pending queue reads a process's start time.
//
// The input is read twice. As it is: beyond the sanitizers, a start time found is a number the
// text holds after its last ')'. And as the parts of a well-formed line that the harness puts
// together: a command name of any bytes but NUL (blanks, parentheses and line feeds included),
// nineteen fields of any non-blank bytes, the start time, and any tail of further fields; the
// parser must find exactly that start time, and nothing once the line is cut before it.

#include "fuzz_support.h"
#include "process.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string_view>

namespace {
// Fields 3 to 21 of a stat line.
constexpr int FIELDS_BEFORE_START_TIME = 19;

// The longest line put together: the pid, the name, the fields before the start time, the start
// time and two more fields, each with the blank before it.
constexpr size_t FIELD_MAX = 20;
constexpr size_t NAME_MAX_TAKEN = 64;
constexpr size_t LINE_MAX_PUT_TOGETHER =
    11 + 2 + NAME_MAX_TAKEN + 1 + (FIELDS_BEFORE_START_TIME + 3) * (1 + FIELD_MAX) + 1;
using stat_line = fixed_text<LINE_MAX_PUT_TOGETHER>;

// Appends a blank and a field of 1 to 20 bytes that are neither blank, line feed nor ')'.
NO_COVERAGE_FEEDBACK void add_field(FuzzedDataProvider& input, stat_line& line) {
    line << ' ';
    const size_t start = line.size();
    consume_random_length_text(input, FIELD_MAX, line);
    if (line.size() == start) line << '0';
    for (char* c = line.data() + start; c != line.data() + line.size(); ++c)
        if (*c == ' ' || *c == '\n' || *c == ')' || *c == '\0') *c = '0';
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (std::optional<uint64_t> start = parse_start_time(raw)) {
        std::string_view after_name = raw.substr(raw.rfind(')'));
        fixed_text<20> digits;
        digits << *start;
        if (after_name.find(digits.view()) == std::string_view::npos)
            fail("a start time the text does not hold after the name");
    }

    FuzzedDataProvider input(data, size);
    fixed_text<NAME_MAX_TAKEN> name;
    consume_random_length_text(input, NAME_MAX_TAKEN, name);
    for (char* c = name.data(); c != name.data() + name.size(); ++c)
        if (*c == '\0') *c = ')';
    stat_line line;
    line << input.ConsumeIntegral<int32_t>() << " (" << name.view() << ')';
    for (int field = 0; field < FIELDS_BEFORE_START_TIME; ++field)
        add_field(input, line);
    const size_t before_start = line.size();
    uint64_t start = input.ConsumeIntegral<uint64_t>();
    line << ' ' << start;
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
        break;
    case 1:
        line << '\n';
        break;
    default:
        add_field(input, line);
        add_field(input, line);
        line << '\n';
        break;
    }
    if (parse_start_time(line.view()) != start)
        fail("the start time of a well-formed line is missed");
    if (parse_start_time(line.view().substr(0, before_start)))
        fail("a start time found in a line cut before it");
    return 0;
}
