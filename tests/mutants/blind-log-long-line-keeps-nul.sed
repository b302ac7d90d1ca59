# file: src/log.cpp
# fault: A log line cut at LOG_LINE_MAX is one byte too long and carries the NUL that vsnprintf wrote before its line end.
s/^    if (written > 0) len += std::min(static_cast<size_t>(written), room - 1);$/    if (written > 0) len += std::min(static_cast<size_t>(written), room);/
