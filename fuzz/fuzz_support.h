#pragma once

// Scratch files for the fuzzers: one temporary directory under /tmp per process, made on first
// use and removed when the process exits normally.

#include <string>
#include <string_view>

// The process's scratch directory, without a trailing slash.
const std::string& scratch_dir();

// Creates or replaces `path` with `content`; aborts when it cannot.
void write_file(const std::string& path, std::string_view content);

// Makes `path` a symbolic link to `target`, replacing what is there; aborts when it cannot.
void make_symlink(const std::string& path, const char* target);
