/*
 * Measures the next line within a bounded window; a separate step strips its terminator.
 */
#include "line_framing.h"

#include <algorithm>

size_t next_line_length(std::string_view pending, bool at_end_of_stream) {
    std::string_view window = pending.substr(0, REQUEST_LINE_MAX);
    size_t lf = window.find('\n');
    if (lf != std::string_view::npos) return lf + 1;
    if (window.size() == REQUEST_LINE_MAX || at_end_of_stream) return window.size();
    return 0;
}

std::string_view request_text(std::string_view line) {
    // The explicit length keeps NUL in the set; without it the view would end at LF.
    constexpr std::string_view terminators{"\r\n\0", 3};
    return line.substr(0, std::min(line.find_first_of(terminators), line.size()));
}
