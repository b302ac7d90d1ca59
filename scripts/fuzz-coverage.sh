#!/bin/sh
# Line and branch coverage of the daemon's sources by what the fuzzers have found: runs each
# fuzz target of COV_DIR (built with clang's source-based coverage: the fuzz-coverage preset)
# once over its seeds and the corpus that `make fuzz` kept in FUZZ_DIR/fuzz-corpus, and prints
# llvm-cov's report for src/, every file of it (the daemon's own main and loop at 0 %).
#
#   scripts/fuzz-coverage.sh FUZZ_DIR COV_DIR
set -eu

fuzz_dir=${1:?usage: fuzz-coverage.sh FUZZ_DIR COV_DIR}
cov_dir=${2:?usage: fuzz-coverage.sh FUZZ_DIR COV_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
cov_dir=$(cd "$cov_dir" && pwd)
fuzz_dir=$(cd "$fuzz_dir" && pwd)
if [ ! -f "$cov_dir/fuzz/fuzzers.txt" ]; then
    echo "fuzz-coverage.sh: $cov_dir is no fuzz build (cmake --workflow --preset fuzz-coverage)" >&2
    exit 2
fi

profiles=""
objects=""
while read -r name; do
    mkdir -p "$fuzz_dir/fuzz-corpus/$name"
    LLVM_PROFILE_FILE="$cov_dir/$name.profraw" "$cov_dir/fuzz/fuzz_$name" -runs=0 \
        -max_len=8192 "$fuzz_dir/fuzz-corpus/$name" "$root/fuzz/corpus/$name" \
        </dev/null >/dev/null 2>&1
    profiles="$profiles $cov_dir/$name.profraw"
    objects="$objects -object=$cov_dir/fuzz/fuzz_$name"
done <"$cov_dir/fuzz/fuzzers.txt"
# The daemon's program as well: its main and loop, which no fuzzer runs, then count among src/'s
# lines, as lines not reached.
objects="$objects -object=$cov_dir/quelvarkd"
# shellcheck disable=SC2086
llvm-profdata merge -sparse $profiles -o "$cov_dir/fuzz.profdata"
# shellcheck disable=SC2086
llvm-cov report -instr-profile="$cov_dir/fuzz.profdata" $objects \
    -ignore-filename-regex='(/usr/|/fuzz/)' -show-region-summary=false | tee "$cov_dir/report.txt"
echo "line by line: llvm-cov show -instr-profile=$cov_dir/fuzz.profdata$objects $root/src/FILE"
