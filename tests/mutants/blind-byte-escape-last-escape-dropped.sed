# file: src/protocol/byte_escape.h
# fault: An escape that exactly fills the room left is dropped, so a text made only of bytes outside printable ASCII loses its last byte when escaped (escaped("\x01\x02") gives "\x01"), as quelvarkctl and the simulator show such texts.
s/^        if (out\.size() - at < ESCAPED_BYTE_MAX) break;$/        if (out.size() - at <= ESCAPED_BYTE_MAX) break;/
