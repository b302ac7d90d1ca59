# file: src/lib/requests.cpp
# fault: quelvark_untag_self never closes the pidfd it opened: one descriptor leaks per call.
/quelvark_untag_self(quelvark_conn/,/^}$/ s/^    if (pidfd >= 0) close(pidfd);$/    if (pidfd < 0) close(pidfd);/
