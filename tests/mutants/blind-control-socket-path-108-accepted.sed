# file: src/control_socket.cpp
# fault: A socket path of exactly 108 bytes is accepted and bound without a terminating NUL, instead of failing with "bind: File name too long" and status 1.
s/^    if (len >= sizeof addr\.sun_path) return fail(failure, "bind", -1, ENAMETOOLONG);$/    if (len > sizeof addr.sun_path) return fail(failure, "bind", -1, ENAMETOOLONG);/
