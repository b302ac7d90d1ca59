#include "ctl_terminal_text.h"

#include "byte_escape.h"

#include <cstdint>

namespace {
// The bytes escape_bytes leaves alone: none. Which bytes to escape is decided here, per
// character; escape_bytes only writes them.
constexpr char_class NO_BYTES{""};

constexpr char32_t DEL = 0x7f;
constexpr char32_t C1_FIRST = 0x80, C1_LAST = 0x9f;
// Unicode's line and paragraph separators, which end a line as a line feed does.
constexpr char32_t LINE_SEPARATOR = 0x2028, PARAGRAPH_SEPARATOR = 0x2029;

// Unicode's Bidi_Control characters: the Arabic letter mark, the left-to-right and
// right-to-left marks, the embeddings and overrides with their end, and the isolates with
// theirs.
constexpr bool is_bidi_control(char32_t c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}
} // namespace

std::optional<utf8_char> leading_utf8_char(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    size_t length;
    char32_t min_value;
    char32_t value;
    if (lead < 0x80) return utf8_char{lead, 1};
    if ((lead & 0xe0) == 0xc0) {
        length = 2, min_value = 0x80, value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, min_value = 0x800, value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, min_value = 0x10000, value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    if (value < min_value || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return std::nullopt;
    return utf8_char{value, length};
}

bool is_terminal_control(char32_t code_point) {
    return code_point < 0x20 || code_point == DEL ||
           (code_point >= C1_FIRST && code_point <= C1_LAST) || code_point == LINE_SEPARATOR ||
           code_point == PARAGRAPH_SEPARATOR || is_bidi_control(code_point);
}

std::string terminal_text(std::string_view bytes, text_layout layout) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::optional<utf8_char> next = leading_utf8_char(bytes);
        size_t length = next ? next->length : 1; // a byte that is no UTF-8 goes alone
        std::string_view character = bytes.substr(0, length);
        bool layout_kept = layout == text_layout::kept && next &&
                           (next->code_point == '\n' || next->code_point == '\t');
        if (next && (layout_kept || !is_terminal_control(next->code_point))) {
            out += character;
        } else {
            // Escaped in place: a character is at most four bytes.
            char escape[4 * ESCAPED_BYTE_MAX];
            out.append(escape, escape_bytes(character, escape, NO_BYTES));
        }
        bytes.remove_prefix(length);
    }
    return out;
}
