#!/usr/bin/env bash
# Plants the single faults of tests/mutants/ in the tree (the daemon, libquelvark, quelvarkctl,
# the simulator: any tracked file) one at a time and runs the suite against each: a table of the faults, whether a test caught each and which test failed first, and the
# score. Works on a copy of the tree in DIR (tracked and untracked files, not ignored ones), kept
# between runs so that its build is incremental; the tree itself is never changed.
#
# Usage: scripts/mutate.sh [DIR [JOBS [FAULT...]]]   (DIR build-mutate, JOBS 8, every fault)
#
# Each fault is a sed script, tests/mutants/NAME.sed, whose comment lines give the file it
# changes, relative to the tree's top ("# file: src/lib/connection.cpp", "# file:
# tools/ctl/run.cpp"), the fault in one line ("# fault: ...") and, for a fault that no
# test can catch, why that is acceptable ("# survives: ..."). A fault must change exactly one
# line of its file; one that changes none or several is reported as stale (the code has moved:
# mend its script) and the run goes on. The suite runs without the tests labelled `slow` and
# stops at its first failure; a fault that it does not catch meets the slow tests too. Each
# fault's log is kept in DIR/logs/NAME.log.
#
# Exit status: 0 when every fault that applied was caught or is an accepted survivor, 1 when a
# fault survived without a reason or did not build, 2 when the suite fails with no fault.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-mutate}
jobs=${2:-8}
shift $(($# < 2 ? $# : 2))
mkdir -p "$dir" && dir=$(cd "$dir" && pwd)
tree=$dir/tree
build=$dir/build
logs=$dir/logs
mkdir -p "$tree" "$logs"

# The copy: files whose content differs are copied (only those are rebuilt), files gone are
# removed.
(cd "$root" && git ls-files -z --cached --others --exclude-standard) | sort -z >"$dir/files"
while IFS= read -r -d '' file; do
    [ -f "$root/$file" ] || continue
    if ! cmp -s "$root/$file" "$tree/$file"; then
        mkdir -p "$(dirname "$tree/$file")" && cp "$root/$file" "$tree/$file"
    fi
done <"$dir/files"
(cd "$tree" && find . -type f -printf '%P\0' | sort -z) |
    comm -z -23 - "$dir/files" | (cd "$tree" && xargs -0 -r rm -f)

echo "mutate: building the copy in $build"
if ! cmake -S "$tree" -B "$build" -G Ninja -DQUELVARK_TESTS_UNOPTIMISED=ON >"$logs/configure.log" 2>&1 ||
    ! cmake --build "$build" >"$logs/build.log" 2>&1; then
    echo "mutate: the tree does not build without a fault; see $logs/build.log" >&2
    exit 2
fi

# The suite as each fault meets it, without the slow tests (-LE slow) or with only them
# (-L slow). A unit test has no timeout of its own; a fault that makes one loop must not hold
# the run. The tests make their scratch directories under $TMPDIR: a test that ctest stops at
# the first failure or at its timeout removes nothing, so the run's own directory is emptied
# after each suite.
scratch=$dir/tmp
run_suite() {
    local status=0
    mkdir -p "$scratch"
    TMPDIR=$scratch ctest --test-dir "$build" -j"$jobs" "$1" slow --stop-on-failure --timeout 60 ||
        status=$?
    rm -rf --one-file-system "$scratch"
    return $status
}

# The first test that failed, from ctest's output.
first_failure() {
    sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) \.*\**\(Failed\|Timeout\|Exception\|Not Run\).*$/\1/p' "$1" |
        head -n 1
}

# Lines that `sed -f $1` changes in $2: "-" for each removed, "+" for each added.
changed_lines() {
    diff --unchanged-line-format= --old-line-format=- --new-line-format=+ "$2" <(sed -f "$1" "$2")
}

header_field() { sed -n "s/^# $2: //p" "$1" | head -n 1; }

echo "mutate: the suite without faults"
if ! run_suite -LE >"$logs/no-fault.log" 2>&1; then
    echo "mutate: the suite fails with no fault planted; see $logs/no-fault.log" >&2
    exit 2
fi

faults=()
if [ $# -gt 0 ]; then
    for name in "$@"; do faults+=("$root/tests/mutants/$name.sed"); done
else
    faults=("$root"/tests/mutants/*.sed)
fi

caught=0 survived=0 accepted=0 stale=0 unbuilt=0
table=$dir/table.txt
printf '%-32s %-9s %s\n' fault result "first test to fail, or why it survives" | tee "$table"
for script in "${faults[@]}"; do
    name=$(basename "$script" .sed)
    file=$(header_field "$script" file)
    reason=$(header_field "$script" survives)
    result=
    changes=none
    [ -n "$file" ] && [ -f "$tree/$file" ] && changes=$(changed_lines "$script" "$tree/$file")
    case "$changes" in
    -+ | - | +) ;; # one line changed, removed or added
    *)
        result=stale
        case "$changes" in
        none) detail="${file:-no file named}: no such file" ;;
        "") detail="$file: matches nothing" ;;
        *) detail="$file: changes more than one line" ;;
        esac
        stale=$((stale + 1))
        ;;
    esac
    if [ -z "${result:-}" ]; then
        cp "$tree/$file" "$dir/original"
        sed -f "$script" "$dir/original" >"$tree/$file"
        if ! cmake --build "$build" >"$logs/$name.log" 2>&1; then
            result="no build"
            detail="see $logs/$name.log"
            unbuilt=$((unbuilt + 1))
        elif ! run_suite -LE >>"$logs/$name.log" 2>&1; then
            result=caught
            detail=$(first_failure "$logs/$name.log")
            caught=$((caught + 1))
        elif ! run_suite -L >>"$logs/$name.log" 2>&1; then
            result=caught
            detail="$(first_failure "$logs/$name.log") (slow)"
            caught=$((caught + 1))
        elif [ -n "$reason" ]; then
            result=accepted
            detail=$reason
            accepted=$((accepted + 1))
        else
            result=SURVIVED
            detail="no test failed: $(header_field "$script" fault)"
            survived=$((survived + 1))
        fi
        cp "$dir/original" "$tree/$file" # a fresh time stamp: the next build compiles it again
    fi
    printf '%-32s %-9s %s\n' "$name" "$result" "$detail" | tee -a "$table"
done

applied=$((caught + survived + accepted))
echo "score: $caught of $applied faults caught ($accepted accepted survivors, $survived" \
    "unexplained survivors, $stale stale, $unbuilt not built)" | tee -a "$table"
cmake --build "$build" >/dev/null 2>&1 # leave the copy built as the tree is
[ "$survived" -eq 0 ] && [ "$unbuilt" -eq 0 ]
