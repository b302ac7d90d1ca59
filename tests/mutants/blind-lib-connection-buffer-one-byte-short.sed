# file: src/lib/connection.cpp
# fault: The receive buffer takes one byte less than it holds: a STATUS reply of QUELVARK_REPLY_MAX bytes (a status text of QUELVARK_STATUS_TEXT_MAX bytes) fails with QUELVARK_MALFORMED_REPLY (EMSGSIZE) instead of being read.
s/^        size_t room = sizeof conn->buffer - conn->received;$/        size_t room = sizeof conn->buffer - 1 - conn->received;/
