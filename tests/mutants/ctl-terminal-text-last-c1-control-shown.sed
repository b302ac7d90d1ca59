# file: tools/ctl/output.cpp
# fault: The C1 range ends one short, so U+009F (APC, which some terminals read as the start of a string they swallow) reaches the terminal unescaped.
s/^    return c < 0x20 || (c >= 0x7f \&\& c <= 0x9f) || /    return c < 0x20 || (c >= 0x7f \&\& c < 0x9f) || /
