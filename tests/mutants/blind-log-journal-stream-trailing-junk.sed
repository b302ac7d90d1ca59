# file: src/protocol/field_scanner.h
# fault: A whole number is read as the digits at its front, whatever follows them, so a JOURNAL_STREAM value with junk after a number ("8:123x", "8x:123") is read as a device and inode instead of being refused.
s/^    return s\.empty() ? value : std::nullopt;$/    return value;/
