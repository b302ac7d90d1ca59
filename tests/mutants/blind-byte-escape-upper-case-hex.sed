# file: src/protocol/byte_escape.h
# fault: Escaped bytes are written with upper-case hex digits ("\xE2") instead of lower-case ones.
s/^    constexpr char HEX\[\] = "0123456789abcdef";$/    constexpr char HEX[] = "0123456789ABCDEF";/
