# file: src/lib/connection.cpp
# fault: A received line's length does not count its line feed, so the next line read from the same bytes begins with a NUL: it reads as an empty reply or QUELVARK_MALFORMED_REPLY (PENDING lists, pipelined replies, quelvark_read_line after quelvark_request).
s/^            conn->reply_length = length + 1;$/            conn->reply_length = length;/
