# file: src/protocol/unix_socket.h
# fault: A socket path of exactly 108 bytes is taken as an address without a terminating NUL: the daemon binds it instead of failing with "bind: File name too long" and status 1, and libquelvark connects to it, failing with another errno (ENOENT) or reaching the wrong socket, instead of refusing it with ENAMETOOLONG.
s/^    if (path\.size() >= sizeof addr\.sun_path) return ENAMETOOLONG;$/    if (path.size() > sizeof addr.sun_path) return ENAMETOOLONG;/
