#!/bin/sh
# The daemon needs the C library and nothing else: every piece of the C++ library it uses is
# inlined. A call that can throw (string_view::substr, optional::value, array::at) pulls in
# libstdc++, whose pages then count in the daemon's resident memory (about 1 MB more).
# usage: daemon_libraries_test.sh QUELVARKD
set -eu
command -v readelf >/dev/null 2>&1 || { echo "skip: readelf is not installed"; exit 77; }
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $needed"
for library in $needed; do
    case "$library" in
    libc.so.*) ;;
    *)
        echo "FAIL: quelvarkd needs $library" >&2
        exit 1
        ;;
    esac
done
echo "ok: quelvarkd needs only the C library"
