#!/bin/sh
# Installs the build and test tools that are missing, with apt-get when run as root.
# With "run", also what the demo's instructions use to talk to the daemon; with "fuzz", clang
# and its libFuzzer runtime (and with "fuzz-coverage" llvm-cov too); with "valgrind", valgrind and the scripted client's socat.
set -eu

missing=""
need() { # need PACKAGE TEST...
    pkg=$1
    shift
    "$@" >/dev/null 2>&1 || missing="$missing $pkg"
}
need cmake command -v cmake
need ninja-build command -v ninja
need g++ command -v g++
need libgtest-dev test -f /usr/include/gtest/gtest.h
case "${1:-}" in
run)
    need socat command -v socat
    ;;
fuzz | fuzz-coverage)
    need clang command -v clang++
    # libclang-rt-dev follows Debian's default clang; clang-N without it needs libclang-rt-N-dev.
    need libclang-rt-dev test -f "$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a" 2>/dev/null)"
    if [ "$1" = fuzz-coverage ]; then
        need llvm command -v llvm-cov
    fi
    ;;
valgrind)
    need valgrind command -v valgrind
    need socat command -v socat
    ;;
esac

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing" >&2
    echo "install them (sudo apt-get install$missing) or run this as root" >&2
    exit 1
fi
echo "installing missing packages with apt-get:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
