# file: src/log.cpp
# fault: Under the journal a long message is cut where the line ends rather than at LOG_MESSAGE_MAX, so it keeps more than the same line elsewhere.
s/^    size_t room = LOG_MESSAGE_MAX + 1;$/    size_t room = LOG_LINE_MAX - len;/
