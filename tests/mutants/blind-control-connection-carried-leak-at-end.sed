# file: src/connection.cpp
# fault: Descriptors sent with a message of several lines are not closed once a line reaches into them (no record's end comes before the connection's, which the old fault leaked at): they stay open for as long as the connection does.
s/^    if (carried\.held() && c\.begin > carried\.begin) carried\.release();$/    (void)0;/
