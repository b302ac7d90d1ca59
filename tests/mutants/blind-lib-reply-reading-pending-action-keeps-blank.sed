# file: src/lib/reply_reading.cpp
# fault: A PENDING line's action is taken from the blank after the seconds: quelvark_pending gives " TAG 812 mira" (a leading blank) instead of "TAG 812 mira", and an action of QUELVARK_ACTION_MAX bytes is refused as malformed.
s/^    std::string_view action(line\.data() + blank + 1, line\.size() - blank - 1);$/    std::string_view action(line.data() + blank, line.size() - blank);/
