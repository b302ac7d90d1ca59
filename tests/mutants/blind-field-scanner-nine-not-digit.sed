# file: src/protocol/field_scanner.h
# fault: The digit 9 is not taken as a digit, so a pid or agent number containing a 9 is cut short or refused ("UNTAG 9" gets the bad-args reply, "UNTAG 1990" untags pid 1, a status line "9 mira role=x" is skipped).
s/^    return c >= '0' && c <= '9';$/    return c >= '0' \&\& c < '9';/
