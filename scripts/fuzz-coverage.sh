#!/bin/sh
# Line and branch coverage of the daemon's sources by what the fuzzers have found: builds the
# fuzz targets once more with clang's source-based coverage in COV_DIR, runs each once over its
# seeds and the corpus that `make fuzz` kept in FUZZ_DIR/fuzz-corpus, and prints llvm-cov's
# report for src/.
#
#   scripts/fuzz-coverage.sh FUZZ_DIR COV_DIR
set -eu

fuzz_dir=${1:?usage: fuzz-coverage.sh FUZZ_DIR COV_DIR}
cov_dir=${2:?usage: fuzz-coverage.sh FUZZ_DIR COV_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)

cmake -S "$root" -B "$cov_dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUELVARK_FUZZ=ON -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$cov_dir"
cov_dir=$(cd "$cov_dir" && pwd)
fuzz_dir=$(cd "$fuzz_dir" && pwd)

profiles=""
objects=""
for name in connection status args classify; do
    mkdir -p "$fuzz_dir/fuzz-corpus/$name"
    LLVM_PROFILE_FILE="$cov_dir/$name.profraw" "$cov_dir/fuzz/fuzz_$name" -runs=0 \
        -max_len=8192 -close_fd_mask=3 "$fuzz_dir/fuzz-corpus/$name" "$root/fuzz/corpus/$name" \
        >/dev/null 2>&1
    profiles="$profiles $cov_dir/$name.profraw"
    objects="$objects -object=$cov_dir/fuzz/fuzz_$name"
done
# shellcheck disable=SC2086
llvm-profdata merge -sparse $profiles -o "$cov_dir/fuzz.profdata"
# shellcheck disable=SC2086
llvm-cov report -instr-profile="$cov_dir/fuzz.profdata" $objects \
    -ignore-filename-regex='(/usr/|/fuzz/)' -show-region-summary=false | tee "$cov_dir/report.txt"
echo "line by line: llvm-cov show -instr-profile=$cov_dir/fuzz.profdata$objects $root/src/FILE"
