# file: src/protocol/status_text.cpp
# fault: The agent number equal to the count of agents (the last one) is not taken as an id and is looked up as a name, so "TAG 812 3" with three agents gets "ERR unknown agent '3'".
s/\*number <= static_cast<int64_t>(table\.size())/*number < static_cast<int64_t>(table.size())/
