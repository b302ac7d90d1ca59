# file: tools/ctl/session.cpp
# fault: Each libquelvark call of a session waits a whole --timeout again instead of what is left of the session's deadline, so a server that trickles a reply that never ends holds quelvarkctl send for ever.
s/^    quelvark_set_timeout(conn.get(), static_cast<int>(left));$/    (void)left;/
