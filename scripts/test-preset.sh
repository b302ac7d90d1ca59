#!/bin/sh
# make test, test-release, test-clang, test-arm64, test-armhf (and test-asan through
# scripts/test-asan.sh): installs what the preset's build and tests need (the group of
# scripts/ensure-deps.sh), then runs the preset's workflow of CMakePresets.json: configure,
# build and test. With JOBS given, the same three steps with that many tests at once instead
# of the test preset's count.
# usage: test-preset.sh PRESET DEPS_GROUP [JOBS]
set -eu
cd "$(dirname "$0")/.." # the tree's top, where the presets and the paths given are

preset=${1:?usage: test-preset.sh PRESET DEPS_GROUP [JOBS]}
group=${2:?usage: test-preset.sh PRESET DEPS_GROUP [JOBS]}
jobs=${3:-}
cmake=${CMAKE:-cmake}
ctest=${CTEST:-ctest}

scripts/ensure-deps.sh "$group"
if [ -z "$jobs" ]; then
    exec "$cmake" --workflow --preset "$preset"
fi
"$cmake" --preset "$preset"
"$cmake" --build --preset "$preset"
exec "$ctest" --preset "$preset" -j"$jobs"
