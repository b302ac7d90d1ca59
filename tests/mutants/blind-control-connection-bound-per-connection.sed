# file: src/connection.cpp
# fault: The 10-second bound on a request line is not restarted after each reply, so it runs from the connection's first read: a client sending a request every few seconds is closed as stalled after 10 seconds.
/^void settle_line_deadline(connection& c, int64_t now_ms) {$/,/^}$/ s/^    if (c\.begin == c\.end || next_line(c) > 0)$/    if (c.at_end_of_stream)/
