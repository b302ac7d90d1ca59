// The log's escaping of a client's or the kernel's bytes, on arbitrary bytes.
//
// Checks beyond the sanitizers: what is logged holds printable ASCII only; it reads back, escape
// by escape, to a prefix of the input (the whole input when it fits a line), and that prefix
// ends on a byte boundary, never half an escape; printable input other than '\' is logged as it
// is; the tools' string form (escaped) of the part of the input logged is what is logged.

#include "byte_escape.h"
#include "fuzz_support.h"
#include "log.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {
NO_COVERAGE_FEEDBACK int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const logged_text logged = escape_for_log(input);
    std::string_view shown(logged.text, strnlen(logged.text, sizeof logged.text));
    if (shown.size() >= sizeof logged.text) fail("the text is not terminated");

    size_t decoded = 0; // the bytes of the input read back so far
    for (size_t i = 0; i < shown.size(); ++i, ++decoded) {
        auto byte = static_cast<unsigned char>(shown[i]);
        if (byte < 0x20 || byte > 0x7e) fail("a byte outside printable ASCII was logged");
        // A backslash in the input stands for itself; one that begins an escape is followed by
        // x and two lower-case hex digits that name a byte outside printable ASCII.
        if (shown[i] == '\\' && decoded < input.size() && input[decoded] != '\\') {
            if (i + 3 >= shown.size() || shown[i + 1] != 'x') fail("a cut or malformed escape");
            int high = hex_value(shown[i + 2]), low = hex_value(shown[i + 3]);
            if (high < 0 || low < 0) fail("an escape without two lower-case hex digits");
            byte = static_cast<unsigned char>(high * 16 + low);
            if (byte >= 0x20 && byte <= 0x7e) fail("a printable byte was escaped");
            i += 3;
        }
        if (decoded == input.size() || static_cast<unsigned char>(input[decoded]) != byte)
            fail("the logged text does not read back to the input");
    }
    if (decoded < input.size() && shown.size() + ESCAPED_BYTE_MAX <= LOG_LINE_MAX)
        fail("the text was cut while the line had room");
    // The tools' string form escapes alike: of the part of the input logged, it is the logged
    // text.
    if (escaped(input.substr(0, decoded)) != shown) fail("the string form escapes otherwise");
    return 0;
}
