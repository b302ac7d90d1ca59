#!/bin/sh
# Folds what `make fuzz` found into the committed corpora: for each fuzzer, libFuzzer's -merge=1
# keeps the fewest inputs of fuzz/corpus/NAME and BUILD_DIR/fuzz-corpus/NAME that reach all the
# coverage of both, and those become fuzz/corpus/NAME. An input's file is named by its content,
# so the ones kept keep their names and git shows only what came and went.
#
#   scripts/fuzz-merge.sh BUILD_DIR [NAME...]
#
# Without a NAME, every fuzzer the build lists in BUILD_DIR/fuzz/fuzzers.txt. A fuzzer that
# crashes during the merge leaves its corpus as it was, and the script exits 1.
set -eu

build=${1:?usage: fuzz-merge.sh BUILD_DIR [NAME...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
if [ $# -eq 0 ]; then
    [ -f "$build/fuzz/fuzzers.txt" ] ||
        { echo "fuzz-merge.sh: $build is no fuzz build (no fuzz/fuzzers.txt)" >&2; exit 2; }
    # shellcheck disable=SC2046
    set -- $(cat "$build/fuzz/fuzzers.txt")
fi
. "$root/scripts/fuzz-options.sh"

failed=0
for name in "$@"; do
    committed="$root/fuzz/corpus/$name"
    found="$build/fuzz-corpus/$name"
    merged="$build/fuzz-merged/$name"
    log="$build/fuzz-logs/$name.merge.log"
    rm -rf "$merged"
    mkdir -p "$merged" "$found" "$committed" "$(dirname "$log")"
    before=$(find "$committed" -type f | wc -l)
    # shellcheck disable=SC2046
    if "$build/fuzz/fuzz_$name" $(options_for "$name") -merge=1 \
        "$merged" "$committed" "$found" >"$log" 2>&1; then
        find "$committed" -type f -delete
        find "$merged" -type f -exec cp {} "$committed"/ +
        echo "fuzz_$name: $before inputs, now $(find "$committed" -type f | wc -l)"
    else
        echo "fuzz_$name: the merge failed; see $log (fuzz/corpus/$name unchanged)" >&2
        failed=1
    fi
    rm -rf "$merged"
done
rmdir "$build/fuzz-merged" 2>/dev/null || true
exit "$failed"
