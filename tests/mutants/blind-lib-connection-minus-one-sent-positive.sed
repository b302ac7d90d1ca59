# file: src/lib/connection.cpp
# fault: A pid of -1 is written into the request line as "1" (its minus sign dropped): quelvark_tag(conn, -1, ...) or quelvark_untag(conn, -1) acts on pid 1 instead of getting the daemon's bad-arguments refusal.
s/^    if (number < 0) digits\[sizeof digits - ++count\] = '-';$/    if (number < -1) digits[sizeof digits - ++count] = '-';/
