# file: src/connection.cpp
# fault: The bound on a request line is not cleared once the line is whole, so it is not renewed for the next line: from its first line that arrives in parts, a connection gets 10 s in all.
/^void settle_line_deadline(connection& c, int64_t now_ms) {$/,/^}$/ s/^        c\.line_deadline_ms = 0;$/        {}/
