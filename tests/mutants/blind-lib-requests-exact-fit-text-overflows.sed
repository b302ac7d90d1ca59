# file: src/lib/requests.cpp
# fault: A status text exactly as long as the caller's capacity is copied whole with its NUL one byte past the buffer, and quelvark_status reports QUELVARK_OK instead of QUELVARK_TRUNCATED (text cut to capacity - 1).
s/^    size_t length = text\.size() < capacity ? text\.size() : capacity - 1;$/    size_t length = text.size() <= capacity ? text.size() : capacity - 1;/
