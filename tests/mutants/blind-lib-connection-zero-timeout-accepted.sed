# file: src/lib/connection.cpp
# fault: quelvark_open accepts a timeout of 0 instead of returning QUELVARK_INVALID_ARGUMENT (EINVAL) without connecting.
s/^    if (timeout_ms <= 0) return fail(conn, QUELVARK_INVALID_ARGUMENT, QUELVARK_STEP_NONE, EINVAL);$/    if (timeout_ms < 0) return fail(conn, QUELVARK_INVALID_ARGUMENT, QUELVARK_STEP_NONE, EINVAL);/
