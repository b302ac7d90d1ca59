// The "Pid:" line of a pidfd's /proc/self/fdinfo text, as a TAG or UNTAG with a descriptor
// learns its process.
//
// The input is read twice. As it is: beyond the sanitizers, a pid found is a number the text
// holds, and the status reader, given the same line as NSpid:, agrees that it begins with a
// field. And as the parts of an fdinfo text that the harness puts together: the lines a pidfd's
// fdinfo has, with a Pid: of any 32-bit value (-1 and 0 included) after separators of its
// choosing, and an NSpid: line; the parser must find exactly that pid, nothing without the line,
// and nothing for a value past 32 bits.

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
    fprintf(stderr, "fuzz_fdinfo: %s\n", what);
    abort();
}

std::string separator(FuzzedDataProvider& input) {
    std::string out;
    for (int n = input.ConsumeIntegralInRange(1, 3); n > 0; --n)
        out += input.ConsumeBool() ? '\t' : ' ';
    return out;
}

// The text of the first line of `text` that begins "Pid:", after the colon.
std::optional<std::string_view> pid_line(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with("Pid:")) return line.substr(4);
        at = end + 1;
    }
    return std::nullopt;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::optional<int32_t> pid = parse_fdinfo_pid(raw);
    std::optional<std::string_view> line = pid_line(raw);
    if (pid) {
        if (!line) fail("a pid found without a Pid: line");
        std::string digits = std::to_string(*pid < 0 ? -int64_t{*pid} : int64_t{*pid});
        if (line->find(digits) == std::string_view::npos) fail("a pid the line does not hold");
        std::string as_nspid = "Uid:\t0\t0\t0\t0\nNSpid:" + std::string(*line) + "\n";
        std::optional<status_fields> fields = parse_status_fields(as_nspid);
        if (!fields || fields->namespace_levels < 1)
            fail("the status reader finds no field where the fdinfo reader found a pid");
    }

    FuzzedDataProvider input(data, size);
    int32_t expected = input.ConsumeIntegral<int32_t>();
    std::string head = "pos:\t0\nflags:\t02000002\nmnt_id:\t" +
                       std::to_string(input.ConsumeIntegral<uint16_t>()) + "\nino:\t1057\n";
    std::string nspid = "NSpid:\t" + std::to_string(input.ConsumeIntegral<int32_t>()) + "\n";
    std::string pid_text = "Pid:" + separator(input) + std::to_string(expected) + "\n";
    std::string text = input.ConsumeBool() ? head + pid_text + nspid : head + nspid + pid_text;
    if (parse_fdinfo_pid(text) != expected) fail("the pid of an fdinfo text is misread");
    if (parse_fdinfo_pid(head + nspid)) fail("a pid found in an fdinfo text without one");
    int64_t too_big = int64_t{INT32_MAX} + 1 + input.ConsumeIntegral<uint16_t>();
    if (parse_fdinfo_pid(head + "Pid:\t" + std::to_string(too_big) + "\n"))
        fail("a pid past 32 bits was taken");
    return 0;
}
