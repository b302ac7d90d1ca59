# file: src/lib/reply_reading.cpp
# fault: Any reply line that merely begins with "OK" ("OKAY", "OKx") is read as QUELVARK_OK instead of QUELVARK_MALFORMED_REPLY.
s/^    if (begins_with_word(line, OK_LINE)) return QUELVARK_OK;$/    if (has_prefix(line, OK_LINE)) return QUELVARK_OK;/
