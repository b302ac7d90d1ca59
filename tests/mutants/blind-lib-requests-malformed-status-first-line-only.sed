# file: src/lib/requests.cpp
# fault: For a STATUS reply of no known form (e.g. one cut short), quelvark_status copies only its first line into text instead of the whole reply as it came.
s/^        copy_text(reply, raw, raw_capacity);$/        copy_text(first_line, raw, raw_capacity);/
