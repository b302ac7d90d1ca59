# file: src/lib/connection.cpp
# fault: A connect refused with EAGAIN because the daemon's listen backlog is full is given up at once (QUELVARK_TIMED_OUT) instead of tried again until the timeout.
s/^        if (err != EAGAIN) return err;$/        return err;/
