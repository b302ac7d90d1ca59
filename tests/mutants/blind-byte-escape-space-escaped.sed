# file: src/protocol/byte_escape.h
# fault: The blank (0x20) is left out of printable ASCII, so the log shows a client's request as "TAG\x20812\x20mira" in refusal lines.
s/^    return char_class{{members, sizeof members}};$/    return char_class{{members + 1, sizeof members - 1}};/
