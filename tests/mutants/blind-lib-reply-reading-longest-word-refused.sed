# file: src/lib/reply_reading.cpp
# fault: An agent name or mode of exactly QUELVARK_WORD_MAX (31) bytes is refused with QUELVARK_INVALID_ARGUMENT instead of being sent.
s/^    if (word\.size() > WORD_MAX) return false; \/\/ the daemon would read only its first WORD_MAX$/    if (word.size() >= WORD_MAX) return false; \/\/ the daemon would read only its first WORD_MAX/
