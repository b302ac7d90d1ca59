# file: src/protocol/status_text.cpp
# fault: A status line with white space between "role=" and the role ("2 mira role= worker") is skipped instead of read as an agent.
/line\.remove_prefix(ROLE_LITERAL\.size());/,/skip_space/ s/^    skip_space(line, STATUS_SPACE);$/    \/\/ skip_space(line, STATUS_SPACE);/
