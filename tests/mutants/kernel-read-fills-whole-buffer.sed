# file: src/kernel.cpp
# fault: proc_read reads as many bytes as the buffer holds, leaving no room for its NUL.
s/read(fd, buf, cap - 1)/read(fd, buf, cap)/
