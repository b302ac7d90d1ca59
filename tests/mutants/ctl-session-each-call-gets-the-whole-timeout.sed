# file: tools/ctl/session.cpp
# fault: Each libquelvark call of a session waits a whole --timeout again instead of what is left of the session's deadline, so a command of several calls (auto's TAGs and MODE, run's TAG, MODE and UNTAG) against a slow daemon takes that many timeouts.
s/^    quelvark_set_timeout(conn.get(), static_cast<int>(left));$/    (void)left;/
