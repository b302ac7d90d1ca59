#!/bin/sh
# Installs the build and test tools that are missing, with apt-get when run as root.
# The simulated kernel module needs libfuse3 to build and fusermount3 (fuse3) to mount; the
# manual pages' test needs groff (groff-base); the tests, GoogleTest and nlohmann-json (which reads
# what quelvarkctl --json prints).
# With "run", also what the demo's instructions use to talk to the daemon.
# With "test" (make test) or "ci", also what tests use where it is there and skip without:
# systemd-analyze and systemd-socket-activate (both from the systemd package, which installs no
# init system by itself) to verify the service unit and hand the daemon a socket as systemd
# does, man-db to render the manual pages as man(1) does, strace to see that the daemon never
# sets its socket's mode by path, readelf (binutils) to list the daemon's libraries, and socat,
# with which the examples of the manual pages and the README talk to the daemon, and zsh and
# fish, in which quelvarkctl's completions for them are tried.
# With "bench", what `make bench` uses: Google Benchmark, strace, taskset (util-linux) and perf.
# With "fuzz", clang and its libFuzzer runtime (and with "fuzz-coverage" llvm-cov too); with
# "valgrind", valgrind and the scripted client's socat.
# With "deb", what `make deb` builds and checks the Debian packages with: dpkg-dev, debhelper,
# build-essential (which dpkg-buildpackage requires of every build), lintian, and dh-dkms for
# the quelvark-dkms package, with dkms and the cloud kernel's headers to build it as installed. With
# "deb-boot", what `make deb-boot-check` boots the packages with: debootstrap and systemd-nspawn
# (systemd-container).
# With "kernel-module", the headers of Debian's cloud kernel (linux-headers-cloud-amd64, which
# brings the kernel's compiler and kbuild) that `make kernel-module` builds the module against;
# with "kernel-test", also that kernel itself (linux-image-cloud-amd64), qemu-system-x86, which
# boots it, busybox-static and cpio, which make its initramfs.
# With "clang", clang and LLVM's C++ library (libc++, libc++abi) for `make test-clang`; with
# "arm64" or "armhf", that architecture's cross compiler and qemu-user, which runs what it
# builds here. Each builds GoogleTest from its source, which the googletest package holds.
set -eu

missing=""
installed() { # installed PACKAGE: whether dpkg has it installed
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'
}
need() { # need PACKAGE TEST...
    pkg=$1
    shift
    case " $missing " in *" $pkg "*) return ;; esac
    "$@" >/dev/null 2>&1 || missing="$missing $pkg"
}
need cmake command -v cmake
need ninja-build command -v ninja
need g++ command -v g++
need libgtest-dev test -f /usr/include/gtest/gtest.h
need nlohmann-json3-dev test -f /usr/include/nlohmann/json.hpp
need pkg-config command -v pkg-config
need libfuse3-dev test -f /usr/include/fuse3/fuse_lowlevel.h
need fuse3 command -v fusermount3
need groff-base command -v groff
case "${1:-}" in
run)
    need socat command -v socat
    ;;
test | ci)
    need systemd command -v systemd-analyze
    need systemd command -v systemd-socket-activate
    need man-db command -v man
    need strace command -v strace
    need binutils command -v readelf
    need socat command -v socat
    need zsh command -v zsh
    need fish command -v fish
    ;;
bench)
    need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
    need strace command -v strace
    need util-linux command -v taskset
    need linux-perf command -v perf
    ;;
fuzz | fuzz-coverage)
    need clang command -v clang++
    # libclang-rt-dev follows Debian's default clang; clang-N without it needs libclang-rt-N-dev.
    need libclang-rt-dev test -f "$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a" 2>/dev/null)"
    if [ "$1" = fuzz-coverage ]; then
        need llvm command -v llvm-cov
    fi
    ;;
kernel-module)
    need linux-headers-cloud-amd64 installed linux-headers-cloud-amd64
    need make command -v make
    ;;
kernel-test)
    need linux-headers-cloud-amd64 installed linux-headers-cloud-amd64
    need linux-image-cloud-amd64 installed linux-image-cloud-amd64
    need make command -v make
    need qemu-system-x86 command -v qemu-system-x86_64
    need busybox-static installed busybox-static
    need cpio command -v cpio
    ;;
clang)
    need clang command -v clang++
    need libc++-dev test -f "$(clang++ -stdlib=libc++ -print-file-name=libc++.so 2>/dev/null)"
    need libc++abi-dev test -f "$(clang++ -stdlib=libc++ -print-file-name=libc++abi.so 2>/dev/null)"
    need googletest test -f /usr/src/googletest/googletest/CMakeLists.txt
    ;;
arm64)
    need g++-aarch64-linux-gnu command -v aarch64-linux-gnu-g++
    need qemu-user-static command -v qemu-aarch64-static
    need googletest test -f /usr/src/googletest/googletest/CMakeLists.txt
    ;;
armhf)
    need g++-arm-linux-gnueabihf command -v arm-linux-gnueabihf-g++
    need qemu-user-static command -v qemu-arm-static
    need googletest test -f /usr/src/googletest/googletest/CMakeLists.txt
    ;;
valgrind)
    need valgrind command -v valgrind
    need socat command -v socat
    ;;
deb)
    need dpkg-dev command -v dpkg-buildpackage
    need debhelper command -v dh
    need build-essential test -f /usr/share/build-essential/list
    need lintian command -v lintian
    need dh-dkms test -f /usr/share/perl5/Debian/Debhelper/Sequence/dkms.pm
    need dkms command -v dkms
    need linux-headers-cloud-amd64 installed linux-headers-cloud-amd64
    ;;
deb-boot)
    need debootstrap command -v debootstrap
    need systemd-container command -v systemd-nspawn
    ;;
esac

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing" >&2
    echo "install them (sudo apt-get install$missing) or run this as root" >&2
    exit 1
fi
echo "installing missing packages with apt-get:$missing"
echo "(the package lists first, then the packages: a minute or more on a fresh system)"
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg (an unattended upgrade, a second build) may hold the package lock: wait
# for it up to five minutes rather than fail at once.
lock_wait="-o DPkg::Lock::Timeout=300"
# shellcheck disable=SC2086
apt-get $lock_wait update -q
# shellcheck disable=SC2086
apt-get $lock_wait install -y -q --no-install-recommends $missing
