#!/bin/sh
# Folds what `make fuzz` found into the committed corpora: for each fuzzer, libFuzzer's -merge=1
# keeps the fewest inputs of fuzz/corpus/NAME and BUILD_DIR/fuzz-corpus/NAME that reach all the
# coverage of both, and those become fuzz/corpus/NAME. The seeds written by hand are always
# kept; any other input's file is named by its content, so the ones kept keep their names and
# git shows only what came and went.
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
    # The seeds written by hand keep their names, which say what each is: they go into the merge
    # as its start, which -merge=1 keeps whole. The rest are named by their content (40 hex
    # digits) and are kept only for what they add.
    find "$committed" -type f -regextype posix-basic ! -regex '.*/[0-9a-f]\{40\}' -exec cp -t "$merged" {} +
    # shellcheck disable=SC2046
    if "$build/fuzz/fuzz_$name" $(options_for "$name") -merge=1 \
        "$merged" "$committed" "$found" >"$log" 2>&1; then
        # The new inputs are copied in before the ones the merge left out are removed, so that
        # a failure on the way never leaves the corpus emptier than the merge made it.
        find "$merged" -type f -exec cp -t "$committed" {} +
        for input in "$committed"/*; do
            [ -e "$merged/${input##*/}" ] || rm -f "$input"
        done
        echo "fuzz_$name: $before inputs, now $(find "$committed" -type f | wc -l)"
    else
        echo "fuzz_$name: the merge failed; see $log (fuzz/corpus/$name unchanged)" >&2
        failed=1
    fi
    rm -rf "$merged"
done
rmdir "$build/fuzz-merged" 2>/dev/null || true
exit "$failed"
