// The "Pid:" line of a pidfd's /proc/self/fdinfo text, as a TAG or UNTAG with a descriptor
// learns its process.
//
// The input is read twice. As it is: beyond the sanitizers, a pid found is a number the text
// holds, and the status reader, given the same line as NSpid:, agrees that it begins with a
// field. And as the parts of an fdinfo text that the harness puts together: the lines a pidfd's
// fdinfo has, with a Pid: of any 32-bit value (-1 and 0 included) after separators of its
// choosing, and an NSpid: line; the parser must find exactly that pid, nothing without the line,
// and nothing for a value past 32 bits.

#include "fuzz_support.h"
#include "process.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string_view>

namespace {
// An fdinfo text of a handful of short lines; a Pid: line written back from the input's may be
// as long as the input (fuzz-coverage.sh reads inputs of up to 8 KB).
using fdinfo_text = fixed_text<8192 + 64>;

template <size_t CAPACITY>
NO_COVERAGE_FEEDBACK void add_separator(FuzzedDataProvider& input, fixed_text<CAPACITY>& text) {
    for (int n = input.ConsumeIntegralInRange(1, 3); n > 0; --n)
        text << (input.ConsumeBool() ? '\t' : ' ');
}

// The text of the first line of `text` that begins "Pid:", after the colon.
NO_COVERAGE_FEEDBACK std::optional<std::string_view> pid_line(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with("Pid:")) return line.substr(4);
        at = end + 1;
    }
    return std::nullopt;
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fdinfo_text text;
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::optional<int32_t> pid = parse_fdinfo_pid(raw);
    std::optional<std::string_view> line = pid_line(raw);
    if (pid) {
        if (!line) fail("a pid found without a Pid: line");
        fixed_text<16> digits;
        digits << (*pid < 0 ? -int64_t{*pid} : int64_t{*pid});
        if (line->find(digits.view()) == std::string_view::npos)
            fail("a pid the line does not hold");
        text.clear();
        text << "Uid:\t0\t0\t0\t0\nNSpid:" << *line << '\n';
        std::optional<status_fields> fields = parse_status_fields(text.view());
        if (!fields || fields->namespace_levels < 1)
            fail("the status reader finds no field where the fdinfo reader found a pid");
    }

    FuzzedDataProvider input(data, size);
    int32_t expected = input.ConsumeIntegral<int32_t>();
    fixed_text<64> head, nspid, pid_text;
    head << "pos:\t0\nflags:\t02000002\nmnt_id:\t" << input.ConsumeIntegral<uint16_t>()
         << "\nino:\t1057\n";
    nspid << "NSpid:\t" << input.ConsumeIntegral<int32_t>() << '\n';
    pid_text << "Pid:";
    add_separator(input, pid_text);
    pid_text << expected << '\n';
    text.clear();
    if (input.ConsumeBool())
        text << head.view() << pid_text.view() << nspid.view();
    else
        text << head.view() << nspid.view() << pid_text.view();
    if (parse_fdinfo_pid(text.view()) != expected) fail("the pid of an fdinfo text is misread");
    text.clear();
    text << head.view() << nspid.view();
    if (parse_fdinfo_pid(text.view())) fail("a pid found in an fdinfo text without one");
    text.clear();
    int64_t too_big = int64_t{INT32_MAX} + 1 + input.ConsumeIntegral<uint16_t>();
    text << head.view() << "Pid:\t" << too_big << '\n';
    if (parse_fdinfo_pid(text.view())) fail("a pid past 32 bits was taken");
    return 0;
}
