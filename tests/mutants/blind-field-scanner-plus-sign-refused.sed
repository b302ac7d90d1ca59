# file: src/protocol/field_scanner.h
# fault: A number with a leading plus sign is not read: "TAG +812 mira" and "UNTAG +812" get the bad-args reply, and a status line "+2 mira role=worker" is skipped.
s/^    if (!s\.empty() && (s\.front() == '+' || s\.front() == '-')) {$/    if (!s.empty() \&\& s.front() == '-') {/
