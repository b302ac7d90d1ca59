# file: src/peer_access.cpp
# fault: A read of a request that a signal interrupts (EINTR) ends the connection instead of being made again, so a shutdown signal drops the client in hand instead of letting it finish.
s/^        if (!interrupted && errno != EAGAIN && errno != EWOULDBLOCK) return read_result::failed;$/        if (errno != EAGAIN \&\& errno != EWOULDBLOCK) return read_result::failed;/
