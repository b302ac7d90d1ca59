# file: src/lib/connection.cpp
# fault: Every request goes out without its line feed, so the daemon never reads it whole: every call that expects a reply (and quelvark_open's PING) ends in QUELVARK_TIMED_OUT.
s/^    std::string_view left(bytes, line\.size() + 1);$/    std::string_view left(bytes, line.size());/
