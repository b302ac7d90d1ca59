# file: src/protocol/field_scanner.h
# fault: A word is not cut at 31 bytes.
s/while (len < s.size() && len < WORD_MAX && !space.has(s\[len\]))/while (len < s.size() \&\& !space.has(s[len]))/
