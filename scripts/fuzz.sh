#!/bin/sh
# Runs each libFuzzer target of BUILD_DIR (configured with -DQUELVARK_FUZZ=ON) for SECONDS,
# FUZZ_JOBS at a time (default: one per CPU), and prints what each did: executions, speed,
# coverage, corpus, and whether it crashed. Exits 1 when any target crashed, hung or leaked.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS [NAME...]
#
# NAME is a fuzzer of fuzz/CMakeLists.txt; without one, every fuzzer the build lists in
# BUILD_DIR/fuzz/fuzzers.txt runs.
# Each target starts from its committed seeds (fuzz/corpus/NAME, never written to) and keeps
# what it finds in BUILD_DIR/fuzz-corpus/NAME, so later runs go on from there. Logs go to
# BUILD_DIR/fuzz-logs/NAME.log, a crashing input to BUILD_DIR/fuzz-artifacts/NAME/. Replay one
# with: BUILD_DIR/fuzz/fuzz_NAME FILE
set -eu

build=${1:?usage: fuzz.sh BUILD_DIR SECONDS [NAME...]}
seconds=${2:?usage: fuzz.sh BUILD_DIR SECONDS [NAME...]}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
if [ $# -eq 0 ]; then
    [ -f "$build/fuzz/fuzzers.txt" ] ||
        { echo "fuzz.sh: $build is no fuzz build (no fuzz/fuzzers.txt)" >&2; exit 2; }
    # shellcheck disable=SC2046
    set -- $(cat "$build/fuzz/fuzzers.txt")
fi

. "$root/scripts/fuzz-options.sh"

# The value after "stat::NAME:" in a log's final statistics.
final_stat() { awk -v key="stat::$1:" '$1 == key { print $2 }' "$2" | tail -n 1; }

summary="$build/fuzz-summary.txt"
header=$(printf '%-13s %7s %12s %9s %13s %9s %7s  %s' \
    fuzzer seconds executions 'exec/s' 'cov (of PCs)' features corpus result)

# One fuzzer's run; its line of the summary goes to BUILD_DIR/fuzz-logs/NAME.summary. Fails when
# the fuzzer crashed, hung or leaked.
run_one() {
    name=$1
    binary="$build/fuzz/fuzz_$name"
    corpus="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts/$name"
    log="$build/fuzz-logs/$name.log"
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    echo "fuzz_$name: ${seconds}s (log $log)"
    start=$(date +%s)
    status=0
    # shellcheck disable=SC2046
    if "$binary" $(options_for "$name") -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
        result="no crash"
    else
        result="FAILED: see $log and $artifacts"
        status=1
        tail -n 40 "$log" >&2
    fi
    took=$(($(date +%s) - start))
    total_pcs=$(sed -n 's/.*PC tables (\([0-9]*\) PCs).*/\1/p' "$log" | head -n 1)
    last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1)
    cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    corp=$(echo "$last" | sed -n 's/.*corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p')
    printf '%-13s %7s %12s %9s %13s %9s %7s  %s\n' "$name" "$took" \
        "$(final_stat number_of_executed_units "$log")" "$(final_stat average_exec_per_sec "$log")" \
        "${cov:-?} (${total_pcs:-?})" "${ft:-?}" "${corp:-?}" "$result" \
        >"$build/fuzz-logs/$name.summary"
    return $status
}

# FUZZ_JOBS fuzzers at a time (default: one per CPU), each on a core of its own, so that a
# fuzzer's speed is a core's; each runs for the same time, so they go in batches.
jobs=${FUZZ_JOBS:-$(nproc)}
failed=0
batch=""
running=0
for name in "$@"; do
    [ -x "$build/fuzz/fuzz_$name" ] || { echo "fuzz.sh: no fuzzer $build/fuzz/fuzz_$name" >&2; exit 2; }
done
for name in "$@"; do
    run_one "$name" &
    batch="$batch $!"
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        for pid in $batch; do wait "$pid" || failed=1; done
        batch=""
        running=0
    fi
done
for pid in $batch; do wait "$pid" || failed=1; done

{
    echo "$header"
    for name in "$@"; do cat "$build/fuzz-logs/$name.summary"; done
} | tee "$summary"
exit "$failed"
