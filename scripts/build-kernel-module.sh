#!/bin/sh
# make kernel-module: kernel/quelvark.ko built out of tree in BUILD_DIR from a copy of kernel/
# (Kbuild writes its objects beside the sources), against the kernel tree KDIR. Without KDIR,
# against the headers of Debian's cloud kernel (scripts/kernel-release.sh, also the kernel that
# `make test-kernel` boots), which are installed first.
# usage: build-kernel-module.sh BUILD_DIR [KDIR]
set -eu
cd "$(dirname "$0")/.." # the tree's top, where the presets and the paths given are

build_dir=${1:?usage: build-kernel-module.sh BUILD_DIR [KDIR]}
kdir=${2:-}
if [ -z "$kdir" ]; then
    "scripts/ensure-deps.sh" kernel-module
    kdir=/lib/modules/$("scripts/kernel-release.sh")/build
fi
mkdir -p "$build_dir"
cp -u kernel/quelvark.c kernel/Kbuild "$build_dir/"
exec "${MAKE:-make}" -C "$kdir" M="$(cd "$build_dir" && pwd)" modules
