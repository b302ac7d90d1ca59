# file: src/protocol/status_text.cpp
# fault: The status parser keeps a 17th agent, one past the table.
s/while (!text.empty() && count < MAX_AGENTS)/while (!text.empty() \&\& count <= MAX_AGENTS)/
