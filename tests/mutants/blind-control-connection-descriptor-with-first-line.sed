# file: src/connection.cpp
# fault: A descriptor sent with a message of several lines travels with the first of them, instead of only with a line that is the whole message, so "TAG 1 x\nPING\n" with a pidfd acts on that pidfd.
s/^    bool carries = carried\.held() && carried\.begin == line_begin && carried\.end == c\.begin;$/    bool carries = carried.held() \&\& carried.begin == line_begin;/
