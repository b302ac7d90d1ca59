# The protocol's limits and mode names, set here once, for the code and for the documents the
# build writes (the manual pages): the code takes them from generated/protocol_facts.h, written
# from src/protocol/protocol_facts.h.in (wire_protocol.h includes it).
#
# A request line is at most this many bytes; a longer one is served in pieces of this size.
set(QUELVARK_REQUEST_LINE_MAX 1023)
# The longest word of a request or of the kernel's status lines. libquelvark's public header
# and the kernel module spell it too, as C that includes nothing of this build; a static
# assertion in libquelvark holds its header to it.
set(QUELVARK_WORD_MAX 31)
# Seconds within which each request line must arrive, and each reply be taken.
set(QUELVARK_STALL_BOUND_S 10)
# The modes MODE accepts.
set(QUELVARK_PHONE_MODE phone)
set(QUELVARK_GAMING_MODE gaming)

configure_file(${PROJECT_SOURCE_DIR}/src/protocol/protocol_facts.h.in
               ${PROJECT_BINARY_DIR}/generated/protocol_facts.h @ONLY)
