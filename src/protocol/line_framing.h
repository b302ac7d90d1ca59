#pragma once

#include "wire_protocol.h"

#include <cstddef>
#include <string_view>

// How a client's byte stream is cut into request lines of at most REQUEST_LINE_MAX bytes. Pure:
// no I/O.

// Length of the next request line at the front of `pending`: up to and including the first
// line feed, but at most REQUEST_LINE_MAX. Returns 0 when more bytes are needed; at end of
// stream the bytes left over form a last line.
size_t next_line_length(std::string_view pending, bool at_end_of_stream);

// The request text of a line: its bytes up to the first CR, LF or NUL.
std::string_view request_text(std::string_view line);
