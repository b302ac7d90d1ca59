# file: src/connection.cpp
# fault: A read of a request that a signal interrupts (EINTR) ends the connection instead of being made again, so the idle tick's timer signal or a shutdown signal drops the client in hand instead of letting it finish.
s/^    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return read_result::nothing;$/    if (errno == EAGAIN || errno == EWOULDBLOCK) return read_result::nothing;/
