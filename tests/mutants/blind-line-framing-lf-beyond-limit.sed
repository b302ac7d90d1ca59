# file: src/protocol/line_framing.cpp
# fault: The line feed is looked for in all the bytes pending rather than the first 1023, so a line longer than 1023 bytes is served whole with one reply instead of in 1023-byte pieces.
s/^    size_t lf = window\.find('\\n');$/    size_t lf = pending.find('\\n');/
