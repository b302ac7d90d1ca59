# file: src/log.cpp
# fault: A message longer than the line keeps one byte too many: the cut line holds a NUL before its line feed.
s/std::min(static_cast<size_t>(written), room - 1)/std::min(static_cast<size_t>(written), room)/
