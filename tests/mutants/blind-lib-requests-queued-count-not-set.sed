# file: src/lib/requests.cpp
# fault: quelvark_status with an unreachable kernel returns QUELVARK_ERR_KERNEL_UNREACHABLE but leaves *queued unset instead of the number of pending actions the reply names.
s/^    quelvark_result result = whole ? QUELVARK_OK : reply_line_result(first_line, queued);$/    quelvark_result result = whole ? QUELVARK_OK : reply_line_result(first_line, nullptr);/
