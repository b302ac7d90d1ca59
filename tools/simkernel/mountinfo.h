#pragma once

// This process's mount table, /proc/self/mountinfo, as the simulator's watchdog and the tests
// read it: which mount, by its id, is at a path. The parsing is pure; only
// read_mount_table reads the file.

#include <optional>
#include <string>
#include <string_view>

namespace simkernel {

// Of one line of the table, what is read: the mount's id and its mount point, unescaped (the
// table writes blank, tab, line feed and backslash as octal escapes).
struct mount_entry {
    std::string id;
    std::string mount_point;
};

// The line's fields; nothing for a line of fewer than five. Pure.
std::optional<mount_entry> parse_mountinfo_line(std::string_view line);

// The id of the topmost mount at `path` (canonical) in the table's text `table`, if any: a
// later line is a mount on top of an earlier one. Pure.
std::optional<std::string> mount_id_at(std::string_view table, std::string_view path);

// The text of /proc/self/mountinfo; empty when it cannot be read.
std::string read_mount_table();

} // namespace simkernel
