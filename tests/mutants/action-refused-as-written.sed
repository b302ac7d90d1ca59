# file: src/kernel.cpp
# fault: A write the module refused is reported as written.
s/^        return write_outcome::refused;$/        return write_outcome::written;/
