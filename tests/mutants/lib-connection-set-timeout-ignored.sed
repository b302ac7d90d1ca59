# file: src/lib/connection.cpp
# fault: quelvark_set_timeout reports success but leaves the timeout as it was, so a caller that gives each call what is left of its deadline waits the whole timeout again on every call.
/^QUELVARK_EXPORT quelvark_result quelvark_set_timeout(/,/^}$/{
/^    conn->timeout_ms = timeout_ms;$/d
}
