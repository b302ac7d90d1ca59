#pragma once

// Whole files as text, for tests that check what the daemon, the client or the simulator wrote.

#include <string>

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::string& path);
