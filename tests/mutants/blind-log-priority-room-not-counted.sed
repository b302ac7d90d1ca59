# file: src/log.cpp
# fault: Where lines carry their journal priority, a long message is cut three bytes shorter than LOG_LINE_MAX allows.
s/^    size_t room = start + LOG_LINE_MAX - len;$/    size_t room = LOG_LINE_MAX - len;/
