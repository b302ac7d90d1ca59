#pragma once

#include "field_scanner.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Bytes made safe to show: every byte outside a set of kept bytes is written as `\xHH`, two
// lower-case hex digits. Log lines, the simulator's journal and the tools' messages show a
// client's or the kernel's bytes this way, so that no control byte reaches a terminal or a
// log reader as itself. Pure: no I/O.

// Printable ASCII, 0x20 to 0x7e: the bytes shown as themselves by default.
inline constexpr char_class PRINTABLE_ASCII = [] {
    char members[0x7f - 0x20] = {};
    for (int c = 0x20; c < 0x7f; ++c)
        members[c - 0x20] = static_cast<char>(c);
    return char_class{{members, sizeof members}};
}();

// The longest text one byte becomes.
inline constexpr size_t ESCAPED_BYTE_MAX = sizeof "\\xff" - 1;

// Writes `bytes` into `out`, escaping each byte that `kept` does not hold, and returns the count
// written. Stops at the first byte whose text no longer fits, so an escape is never cut.
constexpr size_t escape_bytes(std::string_view bytes, std::span<char> out,
                              const char_class& kept = PRINTABLE_ASCII) {
    constexpr char HEX[] = "0123456789abcdef";
    size_t at = 0;
    for (char c : bytes) {
        if (kept.has(c)) {
            if (at == out.size()) break;
            out[at++] = c;
            continue;
        }
        if (out.size() - at < ESCAPED_BYTE_MAX) break;
        auto byte = static_cast<unsigned char>(c);
        out[at++] = '\\';
        out[at++] = 'x';
        out[at++] = HEX[byte >> 4];
        out[at++] = HEX[byte & 0xf];
    }
    return at;
}

// The same, as a string, for the tools (the daemon uses the fixed-buffer form).
inline std::string escaped(std::string_view bytes, const char_class& kept = PRINTABLE_ASCII) {
    std::string out(bytes.size() * ESCAPED_BYTE_MAX, '\0');
    out.resize(escape_bytes(bytes, out, kept));
    return out;
}
