# file: src/lib/reply_reading.cpp
# fault: The status text read from a whole STATUS reply keeps the line feed before END: quelvark_status gives the text with a trailing "\n", and one byte more may report QUELVARK_TRUNCATED.
s/^    return std::string_view(reply\.data() + head\.size(), reply\.size() - head\.size() - tail\.size());$/    return std::string_view(reply.data() + head.size(), reply.size() - head.size() - tail.size() + 1);/
