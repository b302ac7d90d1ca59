# file: src/lib/connection.cpp
# fault: When the daemon closes the connection without sending anything to STATUS, the call reports QUELVARK_MALFORMED_REPLY (errno 0) instead of QUELVARK_CONNECTION_FAILED.
s/^    if (!ended || conn->received == 0) return receive_failure(conn, outcome);$/    if (!ended) return receive_failure(conn, outcome);/
