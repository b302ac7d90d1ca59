#!/bin/sh
# make install: the install preset (no tests; warnings are not errors, so that a packager's
# compiler or flags cannot break it) configured in BUILD_DIR with the prefix, the socket path
# built into the daemon, its client and the service files (empty: the build directory's), and
# the systemd units' directory (empty: installed only as examples); then built and installed
# over `cmake --install`: programs, the libraries with their headers, pkg-config files and
# CMake packages, manual pages and service files, under $DESTDIR when it is set. Into the
# running system (no DESTDIR) as root, the install then runs ldconfig.
# usage: install.sh BUILD_DIR PREFIX [SOCKET_PATH [SYSTEMD_UNIT_DIR]]
set -eu
cd "$(dirname "$0")/.." # the tree's top, where the presets and the paths given are

build_dir=${1:?usage: install.sh BUILD_DIR PREFIX [SOCKET_PATH [SYSTEMD_UNIT_DIR]]}
prefix=${2:?usage: install.sh BUILD_DIR PREFIX [SOCKET_PATH [SYSTEMD_UNIT_DIR]]}
cmake=${CMAKE:-cmake}

scripts/ensure-deps.sh
"$cmake" --preset install -B "$build_dir" -DCMAKE_INSTALL_PREFIX="$prefix" \
    ${3:+-DQUELVARK_SOCKET_PATH="$3"} -DQUELVARK_SYSTEMD_UNIT_DIR="${4:-}"
"$cmake" --build "$build_dir"
exec "$cmake" --install "$build_dir"
