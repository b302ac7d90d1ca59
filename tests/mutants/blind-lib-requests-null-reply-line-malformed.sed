# file: src/lib/requests.cpp
# fault: quelvark_reply_result(NULL, n) returns QUELVARK_MALFORMED_REPLY instead of QUELVARK_INVALID_ARGUMENT.
s/^    if (!line) return QUELVARK_INVALID_ARGUMENT;$/    if (!line) return QUELVARK_MALFORMED_REPLY;/
