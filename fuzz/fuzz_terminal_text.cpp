// quelvarkctl's showing of the kernel's text, on arbitrary bytes: terminal_text in both layouts
// and json_string.
//
// Checked against a UTF-8 reader of this file's own (Unicode's table of well-formed byte
// sequences): each text is valid UTF-8 and holds no terminal control (no C0 control but the line
// feeds and tabs that the multi-line layout keeps, no DEL, no C1 control, no line or paragraph
// separator, no bidirectional control); printable UTF-8 comes out as it went in; a text without a
// backslash comes back whole once its \xHH escapes are undone, so two such texts that differ are
// shown differently. The JSON string is quoted, holds only JSON's escapes and no raw control, and
// gives back the input, with U+FFFD for each byte that is not part of UTF-8.

#include "ctl.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
struct decoded {
    char32_t code_point;
    size_t length; // 0: not well-formed
};

// The well-formed sequence at the front of `s` (non-empty), by Unicode's table 3-7.
NO_COVERAGE_FEEDBACK decoded read_utf8(std::string_view s) {
    auto at = [&](size_t i) -> unsigned { return i < s.size() ? uint8_t(s[i]) : 0x100; };
    auto within = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    unsigned b0 = at(0);
    size_t length = 0;
    unsigned lo = 0x80, hi = 0xbf; // the second byte's range
    if (b0 <= 0x7f) return {b0, 1};
    if (within(b0, 0xc2, 0xdf)) length = 2;
    if (within(b0, 0xe0, 0xef)) length = 3;
    if (within(b0, 0xf0, 0xf4)) length = 4;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
    if (length == 0 || !within(at(1), lo, hi)) return {0, 0};
    char32_t value = b0 & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if (i > 1 && !within(at(i), 0x80, 0xbf)) return {0, 0};
        value = value << 6 | (at(i) & 0x3f);
    }
    return {value, length};
}

NO_COVERAGE_FEEDBACK bool steers_terminal(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x61c || c == 0x200e ||
           c == 0x200f || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Whether `text` is well-formed UTF-8 without a terminal control, but line feeds and tabs
// when `layout_kept`.
NO_COVERAGE_FEEDBACK bool shows_as_itself(std::string_view text, bool layout_kept) {
    while (!text.empty()) {
        decoded next = read_utf8(text);
        if (next.length == 0) return false;
        bool layout = next.code_point == '\n' || next.code_point == '\t';
        if (steers_terminal(next.code_point) && !(layout_kept && layout)) return false;
        text.remove_prefix(next.length);
    }
    return true;
}

NO_COVERAGE_FEEDBACK int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Whether `shown`, with each \xHH (lower-case hex) written back as its byte, is `input`.
NO_COVERAGE_FEEDBACK bool unescapes_to(std::string_view shown, std::string_view input) {
    size_t at = 0;
    for (size_t i = 0; i < shown.size(); ++i, ++at) {
        char c = shown[i];
        if (shown.substr(i, 2) == "\\x" && i + 3 < shown.size() && hex_value(shown[i + 2]) >= 0 &&
            hex_value(shown[i + 3]) >= 0) {
            c = static_cast<char>(hex_value(shown[i + 2]) * 16 + hex_value(shown[i + 3]));
            i += 3;
        }
        if (at == input.size() || input[at] != c) return false;
    }
    return at == input.size();
}

// The texts the JSON string is checked against: the input with U+FFFD for each byte that is
// not part of UTF-8, at most three bytes for each of the input (fuzz-coverage.sh reads inputs
// of up to 8 KB).
using json_decoded = fixed_text<3 * 8192>;

NO_COVERAGE_FEEDBACK void append_utf8(json_decoded& out, char32_t c) {
    if (c < 0x80) {
        out << static_cast<char>(c);
    } else if (c < 0x800) {
        out << static_cast<char>(0xc0 | c >> 6) << static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out << static_cast<char>(0xe0 | c >> 12) << static_cast<char>(0x80 | (c >> 6 & 0x3f))
            << static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The text of JSON string `json` in `out`, checked on the way: quoted, no raw control character,
// only JSON's escapes, a \u of four lower-case hex digits for a character below U+10000.
NO_COVERAGE_FEEDBACK void json_text(std::string_view json, json_decoded& out) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        fail("a JSON string is not quoted");
    json = json.substr(1, json.size() - 2);
    out.clear();
    while (!json.empty()) {
        decoded next = read_utf8(json);
        if (next.length == 0) fail("a JSON string is not UTF-8");
        if (steers_terminal(next.code_point)) fail("a JSON string holds a control raw");
        if (next.code_point == '"') fail("a JSON string holds a bare quote");
        if (next.code_point != '\\') {
            out << json.substr(0, next.length);
            json.remove_prefix(next.length);
            continue;
        }
        if (json.size() < 2) fail("a JSON string ends in a backslash");
        char escape = json[1];
        json.remove_prefix(2);
        if (escape == '"' || escape == '\\') {
            out << escape;
        } else if (escape == 'n' || escape == 't') {
            out << (escape == 'n' ? '\n' : '\t');
        } else if (escape == 'u' && json.size() >= 4) {
            char32_t c = 0;
            for (char digit : json.substr(0, 4)) {
                if (hex_value(digit) < 0) fail("a \\u escape is not four hex digits");
                c = c * 16 + hex_value(digit);
            }
            if (!steers_terminal(c) || c == '\n' || c == '\t')
                fail("a \\u escape for a character written as itself");
            append_utf8(out, c);
            json.remove_prefix(4);
        } else {
            fail("a JSON string holds an escape that is not JSON's");
        }
    }
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    bool has_backslash = input.find('\\') != std::string_view::npos;
    // Printable in the kept layout; in the escaped one too when it has no line feed or tab.
    const bool printable_kept = shows_as_itself(input, true);
    const bool printable_escaped = printable_kept && input.find_first_of("\n\t") == input.npos;
    for (text_layout layout : {text_layout::escaped, text_layout::kept}) {
        bool layout_kept = layout == text_layout::kept;
        std::string shown = terminal_text(input, layout);
        if (!shows_as_itself(shown, layout_kept)) fail("the text shows a control or is not UTF-8");
        if ((layout_kept ? printable_kept : printable_escaped) && shown != input)
            fail("printable text was changed");
        if (!has_backslash && !unescapes_to(shown, input))
            fail("undoing the escapes does not give the input back");
    }
    // The JSON gives back the input, U+FFFD for each byte that is not part of UTF-8.
    static json_decoded expected, from_json;
    expected.clear();
    for (std::string_view rest = input; !rest.empty();) {
        decoded next = read_utf8(rest);
        expected << (next.length ? rest.substr(0, next.length) : "\xef\xbf\xbd");
        rest.remove_prefix(next.length ? next.length : 1);
    }
    json_text(json_string(input), from_json);
    if (from_json.view() != expected.view()) fail("the JSON string is not the input");
    return 0;
}
