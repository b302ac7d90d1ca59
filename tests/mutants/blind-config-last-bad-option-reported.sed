# file: src/config.cpp
# fault: With several malformed access options the refusal names the last one instead of the first.
s/^            if (!config\.bad_option) config\.bad_option = arg;$/            config.bad_option = arg;/
