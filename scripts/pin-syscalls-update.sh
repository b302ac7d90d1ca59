#!/bin/sh
# make pin-syscalls-update, after a deliberate change to what a request costs: the daemon's
# system calls per request of every bench workload, measured by the test
# performance.syscalls_per_request in the default build, written into docs/performance.md's
# table, which the test otherwise compares against.
set -eu
cd "$(dirname "$0")/.." # the tree's top, where the presets and the paths given are

cmake=${CMAKE:-cmake}
scripts/ensure-deps.sh test
"$cmake" --preset default
"$cmake" --build --preset default --target quelvarkd quelvark-load quelvark-alloc-count
QUELVARK_PIN_UPDATE=1 exec "${CTEST:-ctest}" --preset default -R '^performance\.syscalls_per_request$'
