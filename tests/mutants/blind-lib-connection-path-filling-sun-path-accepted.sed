# file: src/lib/connection.cpp
# fault: A socket path exactly as long as sun_path (108 bytes) is not refused with ENAMETOOLONG: it is copied without its NUL and connected to, failing with another errno (ENOENT) or reaching the wrong socket.
s/^    if (resolved\.size() >= sizeof addr\.sun_path)$/    if (resolved.size() > sizeof addr.sun_path)/
