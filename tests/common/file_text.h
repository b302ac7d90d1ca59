#pragma once

// Whole files as text, for tests that check what the daemon, the client or the simulator wrote,
// and that give it files to read.

#include <string>
#include <string_view>

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file `path` with one holding `content`: a new inode, never the old one
// truncated, so a descriptor still open on the old file sees none of it.
void replace_file(const std::string& path, std::string_view content);
// Removes `path` if it is there.
void remove_file(const std::string& path);
