# file: src/refusal_log.cpp
# fault: The room left for a refused request does not keep the uid's digits free, so a long request pushes "from uid N" out of its line.
s/^\(    (std::string_view(log_event::REFUSED).size() - std::string_view("%s%u").size())\) - UID_TEXT_MAX;$/\1;/
