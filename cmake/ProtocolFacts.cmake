# The protocol's limits and mode names, read from src/protocol/wire_protocol.h, where they are
# defined once, for the documents the build writes (the manual pages):
#   QUELVARK_WORD_MAX, QUELVARK_REQUEST_LINE_MAX, QUELVARK_STALL_BOUND_S, QUELVARK_PHONE_MODE,
#   QUELVARK_GAMING_MODE
set(wire_protocol "${PROJECT_SOURCE_DIR}/src/protocol/wire_protocol.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${wire_protocol}")
file(READ "${wire_protocol}" wire_protocol_text)

function(quelvark_protocol_fact name pattern out)
  if(NOT wire_protocol_text MATCHES "${name} = ${pattern};")
    message(FATAL_ERROR "${name} not found in ${wire_protocol}")
  endif()
  string(REPLACE "'" "" value "${CMAKE_MATCH_1}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

quelvark_protocol_fact(WORD_MAX "([0-9']+)" QUELVARK_WORD_MAX)
quelvark_protocol_fact(REQUEST_LINE_MAX "([0-9']+)" QUELVARK_REQUEST_LINE_MAX)
quelvark_protocol_fact(STALL_BOUND_MS "([0-9']+)" stall_bound_ms)
math(EXPR QUELVARK_STALL_BOUND_S "${stall_bound_ms} / 1000")
quelvark_protocol_fact(PHONE_MODE "\"([a-z]+)\"" QUELVARK_PHONE_MODE)
quelvark_protocol_fact(GAMING_MODE "\"([a-z]+)\"" QUELVARK_GAMING_MODE)
