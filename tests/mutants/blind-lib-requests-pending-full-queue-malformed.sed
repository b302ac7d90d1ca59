# file: src/lib/requests.cpp
# fault: A PENDING list of QUELVARK_PENDING_MAX (64) actions, a full queue, is refused as QUELVARK_MALFORMED_REPLY instead of being read.
s/^        if (\*count == QUELVARK_PENDING_MAX || !read_pending_line(line, action))$/        if (*count == QUELVARK_PENDING_MAX - 1 || !read_pending_line(line, action))/
