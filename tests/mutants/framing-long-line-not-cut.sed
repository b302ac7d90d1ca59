# file: src/protocol/line_framing.cpp
# fault: A line longer than 1023 bytes is not served in pieces.
s/if (window.size() == REQUEST_LINE_MAX || at_end_of_stream)/if (at_end_of_stream)/
