# file: src/log.cpp
# fault: A JOURNAL_STREAM value with junk after a number ("8:123x", "8x:123") is read as a device and inode instead of being refused.
s/^        return !digits\.empty() && ec == std::errc{} && end == digits\.data() + digits\.size();$/        return !digits.empty() \&\& ec == std::errc{};/
