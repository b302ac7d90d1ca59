# file: src/lib/connection.cpp
# fault: quelvark_request and quelvark_send_line refuse a line of exactly 1023 bytes (the longest request line) with QUELVARK_INVALID_ARGUMENT instead of sending it.
s/^    if (!line || text\.size() > REQUEST_LINE_MAX || text\.find('\\n') != std::string_view::npos) {$/    if (!line || text.size() >= REQUEST_LINE_MAX || text.find('\\n') != std::string_view::npos) {/
