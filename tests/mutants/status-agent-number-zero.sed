# file: src/protocol/status_text.cpp
# fault: The agent number 0 is taken as a position in the table.
s/\*number >= 1 &&/*number >= 0 \&\&/
