# file: src/protocol/field_scanner.h
# fault: A number read exactly may begin with a minus sign when its type is signed, so ANDROID_SOCKET_quelvark=-1 is reported as "descriptor -1 ... is not a listening UNIX stream socket" instead of "is not a descriptor".
/^std::optional<T> take_number(/,/^}$/s/^    if (s\.empty() || !is_digit(s\.front())) return std::nullopt;$/    if (s.empty()) return std::nullopt;/
