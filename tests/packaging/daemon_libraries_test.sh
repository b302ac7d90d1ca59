#!/bin/sh
# The daemon, and libquelvark, need the C library and nothing else: every piece of the C++
# library they use is inlined. A call that can throw (string_view::substr, optional::value,
# array::at) pulls in libstdc++, whose pages then count in the daemon's resident memory (about
# 1 MB more), and which a C program linking libquelvark would not expect to load.
# usage: daemon_libraries_test.sh FILE   (quelvarkd, or libquelvark.so)
set -eu
command -v readelf >/dev/null 2>&1 || { echo "skip: readelf is not installed"; exit 77; }
name=$(basename "$1")
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $needed"
for library in $needed; do
    case "$library" in
    libc.so.*) ;;
    *)
        echo "FAIL: $name needs $library" >&2
        exit 1
        ;;
    esac
done
echo "ok: $name needs only the C library"
