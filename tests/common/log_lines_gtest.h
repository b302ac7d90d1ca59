#pragma once

// The daemon's log lines for GoogleTest tests that capture it whole, each line checked.

#include "log_lines.h"

#include <gtest/gtest.h>

// The messages of `captured`, failing the test for each line that lacks the
// "[HH:MM:SS] quelvarkd: " prefix or its line end.
inline std::vector<std::string> checked_log_messages(std::string_view captured) {
    std::vector<std::string> messages;
    for (captured_line& line : parse_log(captured)) {
        if (!line.ended) ADD_FAILURE() << "log line without line end: " << line.text;
        EXPECT_TRUE(line.stamped) << "malformed log line: " << line.text;
        messages.push_back(std::move(line.message));
    }
    return messages;
}
