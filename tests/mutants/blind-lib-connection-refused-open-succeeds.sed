# file: src/lib/connection.cpp
# fault: When the daemon answers the opening PING with an ERR refusal (e.g. permission denied), quelvark_open returns QUELVARK_OK and keeps the connection instead of returning the refusal and closing it.
/quelvark_result await_pong(/,/^}$/ s/^    if (is_refusal(result)) return result;$/    if (is_refusal(result)) return QUELVARK_OK;/
