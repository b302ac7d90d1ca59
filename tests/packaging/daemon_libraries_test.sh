#!/bin/sh
# The daemon, and libquelvark, need the C library and nothing else: every piece of the C++
# library they use is inlined. A call that can throw (string_view::substr, optional::value,
# array::at) pulls in libstdc++, whose pages then count in the daemon's resident memory (about
# 1 MB more), and which a C program linking libquelvark would not expect to load.
# usage: daemon_libraries_test.sh FILE   (quelvarkd, or libquelvark.so)
set -eu
# shellcheck source=tests/packaging/test_support.sh
. "$(dirname "$0")/test_support.sh"
command -v readelf >/dev/null 2>&1 || skip "readelf is not installed"
name=$(basename "$1")
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $needed"
for library in $needed; do
    case "$library" in
    libc.so.*) ;;
    *) fail "$name needs $library" ;;
    esac
done
echo "ok: $name needs only the C library"
