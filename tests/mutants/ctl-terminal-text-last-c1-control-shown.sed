# file: tools/ctl/output.cpp
# fault: The C1 range ends one short, so U+009F (APC, which some terminals read as the start of a string they swallow) reaches the terminal unescaped.
s/^           (code_point >= C1_FIRST && code_point <= C1_LAST) || code_point == LINE_SEPARATOR ||$/           (code_point >= C1_FIRST \&\& code_point < C1_LAST) || code_point == LINE_SEPARATOR ||/
