# file: src/protocol/field_scanner.h
# fault: The largest 32-bit number does not fit.
s/value > std::numeric_limits<int32_t>::max()/value >= std::numeric_limits<int32_t>::max()/
