# file: src/peer_access.cpp
# fault: Descriptors still held when a connection ends (sent with an unfinished line by a client that stalled or failed a read) are not closed: they leak.
/^    while (!stalled) {$/,/^    carried\.release();$/ s/^    carried\.release();$/    \/\/ carried.release();/
