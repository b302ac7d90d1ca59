# file: src/protocol/field_scanner.h
# fault: Vertical tab and form feed no longer separate request arguments, so "TAG 812\vmira" takes "\vmira" as the agent word and "UNTAG \f812" gets the bad-args reply.
s/^inline constexpr char_class ARG_SPACE{" \\t\\v\\f"};$/inline constexpr char_class ARG_SPACE{" \\t"};/
