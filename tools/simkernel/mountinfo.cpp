/*
 * Finds the id of the mount at a path in the text of the mount table. mount_id_at cuts the text
 * into lines, parse_mountinfo_line splits a line at its blanks, and the fifth field, its escapes
 * undone, is compared byte for byte with the path.
 */
#include "mountinfo.h"

#include <fstream>
#include <iterator>

namespace simkernel {
namespace {

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// The next blank-separated field of `rest`, taken off its front.
std::string_view next_field(std::string_view& rest) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) start = rest.size();
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    // With no blank left `end` is npos, and substr then takes all that remains.
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(field.size());
    return field;
}

// A field with its "\ooo" escapes made bytes again.
std::string unescaped(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Fields are split before this runs, so an escaped blank cannot break one: `\040` gives 0
        // * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal digits after it is kept
        // as it is.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

std::optional<mount_entry> parse_mountinfo_line(std::string_view line) {
    std::string_view fields[5];
    for (std::string_view& field : fields) {
        field = next_field(line);
        if (field.empty()) return std::nullopt;
    }
    return mount_entry{std::string(fields[0]), unescaped(fields[4])};
}

std::optional<std::string> mount_id_at(std::string_view table, std::string_view path) {
    std::optional<std::string> found;
    while (!table.empty()) {
        size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        // The line feed goes too; left in place, it would be found again at 0 forever.
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        std::optional<mount_entry> entry = parse_mountinfo_line(line);
        if (entry && entry->mount_point == path) found = entry->id;
    }
    return found;
}

std::string read_mount_table() {
    std::ifstream in("/proc/self/mountinfo");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace simkernel
