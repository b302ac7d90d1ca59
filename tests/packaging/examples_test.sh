#!/bin/bash
# Runs the documented examples as they are written, each read from the file that shows it, so
# that the documents and the test cannot drift apart: the EXAMPLES of quelvark-simkernel(1),
# quelvarkd(8) and quelvarkctl(1), and the README's command blocks for `make run`. Each runs in
# bash -e with this build's programs first in PATH and its own TMPDIR; the examples that start
# programs of their own run RUNS times in a row (a race between them and their clients shows
# as a failure now and then), and every run must leave no process, mount or file behind.
# quelvark(3)'s example is built and run by packaging.install; quelvarkd(8)'s systemd example
# needs an installed service (make deb-boot-check runs the packages' units under systemd).
#
# usage: examples_test.sh simkernel|daemon|client|readme SOURCE_DIR BUILD_DIR MAN_DIR RUNS
#          QUELVARKD QUELVARKCTL SIMKERNEL
#   (BUILD_DIR: what the README calls build/, which make run runs; MAN_DIR: the pages as
#   configured)
set -u
LC_ALL=C
export LC_ALL

which=$1
source_dir=$2
build_dir=$3
man_dir=$4
runs=$5

# shellcheck source=tests/packaging/test_support.sh
. "$source_dir/tests/packaging/test_support.sh"
# shellcheck source=tests/packaging/manual_example.sh
. "$source_dir/tests/packaging/manual_example.sh"

command -v socat >/dev/null 2>&1 ||
    skip "no socat, with which the examples talk to the daemon (scripts/ensure-deps.sh test installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/quelvark-examples.XXXXXX") || fail "cannot make a scratch directory"
started=() # the pids of programs this test starts itself, but its quelvarkd ($daemon_pid)
cleanup() {
    local pid
    end_quelvarkd
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    started=()
    end_leftovers "$work"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

mkdir "$work/bin" || fail "cannot make $work/bin"
ln -s "$6" "$work/bin/quelvarkd" || fail "cannot link $6"
ln -s "$7" "$work/bin/quelvarkctl" || fail "cannot link $7"
ln -s "$8" "$work/bin/quelvark-simkernel" || fail "cannot link $8"
PATH=$work/bin:$PATH
unset QUELVARK_SOCK

# The processes but this test's own whose command line names a path under directory $1 (what
# an example started there and left running), and the mounts under it.
leftovers() {
    local each pid command
    while IFS= read -r each; do
        pid=${each#/proc/}
        pid=${pid%/cmdline}
        [[ $pid == "$$" || " ${started[*]} " == *" $pid "* ]] && continue
        command=$(tr '\0' ' ' 2>/dev/null <"$each") && [ -n "$command" ] && echo "process $pid: $command"
    done < <(grep -laF "$1/" /proc/[0-9]*/cmdline 2>/dev/null)
    grep -F " $1/" /proc/self/mountinfo | awk '{ print "mount " $5 }'
}

# Ends what an example left running under directory $1, by pid (the example was this test's),
# and waits until the simulator's mount has gone with it.
end_leftovers() {
    local pid
    for pid in $(leftovers "$1" | awk '$1 == "process" { print $2 }' | tr -d :); do
        kill "$pid" 2>/dev/null
    done
    for _ in $(seq 100); do
        [ -z "$(leftovers "$1")" ] && return
        sleep 0.05
    done
}

# run_example NAME FILE DIR [CHECK...]: runs the shell commands in FILE in directory DIR with
# bash -e, within 60 seconds; fails unless they end with status 0, leave the example's TMPDIR
# empty and leave no process or mount under it, and unless the output holds each CHECK (a line
# of grep -E). The output is in $work/out.
run_example() {
    local name=$1 file=$2 dir=$3 status=0 check
    shift 3
    rm -rf "$work/tmp"
    mkdir "$work/tmp" || fail "cannot make $work/tmp"
    (cd "$dir" && TMPDIR=$work/tmp timeout -k 5 60 bash -e "$file") >"$work/out" 2>&1 || status=$?
    # fusermount3's helper of the simulator's mount ends by itself just after the simulator.
    local left
    for _ in $(seq 100); do
        left=$(leftovers "$work/tmp")
        [ -z "$left" ] && break
        sleep 0.05
    done
    [ -z "$left" ] || end_leftovers "$work/tmp"
    [ "$status" = 0 ] || fail "$name ended with status $status:"$'\n'"$(cat "$work/out")${left:+$'\n'left: $left}"
    [ -z "$left" ] || fail "$name left behind: $left"
    [ -z "$(ls -A "$work/tmp")" ] || fail "$name left files: $(ls -A "$work/tmp")"
    for check; do
        grep -Eq -- "$check" "$work/out" || fail "$name does not print /$check/:"$'\n'"$(cat "$work/out")"
    done
}

# repeat RUNS NAME FILE DIR [CHECK...]: run_example RUNS times in a row.
repeat() {
    local count=$1 i
    shift
    for ((i = 1; i <= count; i++)); do
        run_example "$1 (run $i of $count)" "${@:2}"
    done
    echo "ok: $1, $count runs in a row"
}

# Whether the simulator can mount here: it ends with status 3 where FUSE cannot be mounted.
fuse_mounts() {
    local status=0
    [ -c /dev/fuse ] && command -v fusermount3 >/dev/null 2>&1 || return 1
    mkdir "$work/probe" || return 1
    quelvark-simkernel "$work/probe" --quiet &
    local pid=$!
    started+=("$pid")
    for _ in $(seq 100); do
        grep -qF " $work/probe " /proc/self/mountinfo && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill "$pid" 2>/dev/null
    wait "$pid" || status=$?
    started=()
    rmdir "$work/probe"
    [ "$status" != 3 ]
}

# readme_block TEXT: the README's first ```sh block with a line that begins with TEXT.
readme_block() {
    awk -v wanted="$1" '/^```sh$/ { inside = 1; n = 0; next }
        inside && /^```$/ { inside = 0; if (found) { for (i = 1; i <= n; ++i) print block[i]; exit } }
        inside { block[++n] = $0; if (index($0, wanted) == 1) found = 1 }' "$source_dir/README.md"
}

case $which in
simkernel)
    fuse_mounts || skip "FUSE cannot be mounted here"
    page_examples_block "$man_dir/quelvark-simkernel.1" 1 >"$work/example.sh"
    [ -s "$work/example.sh" ] || fail "quelvark-simkernel(1) has no example"
    repeat "$runs" "quelvark-simkernel(1)'s example" "$work/example.sh" "$work" \
        '^OK$' '^1 tag "812 2" -> ok' '^OK unloaded'
    ;;
daemon)
    page_examples_block "$man_dir/quelvarkd.8" 1 >"$work/example.sh"
    [ -s "$work/example.sh" ] || fail "quelvarkd(8) has no example"
    repeat "$runs" "quelvarkd(8)'s example" "$work/example.sh" "$work" \
        '^OK$' '^1 brood-00 role=sched$' '^812 2'
    ;;
client)
    # On a daemon of this test's own, named by QUELVARK_SOCK, whose kernel is a directory of
    # plain files; the one example that names a socket of its own names this one instead. run's
    # `make -j4` makes a Makefile's default target.
    page_examples_block "$man_dir/quelvarkctl.1" 1 >"$work/example.sh"
    [ -s "$work/example.sh" ] || fail "quelvarkctl(1) has no example"
    grep -q -- '--sock /tmp/quelvark.sock' "$work/example.sh" ||
        fail "quelvarkctl(1)'s example no longer names /tmp/quelvark.sock: update this test"
    sock=$work/q.sock
    sed -i "s|--sock /tmp/quelvark.sock|--sock $sock|" "$work/example.sh"
    mkdir "$work/kernel" "$work/project" || fail "cannot make the kernel directory"
    printf '1 brood-00 role=sched\n2 mira role=worker\n3 paintr role=render\n' >"$work/kernel/status"
    touch "$work/kernel/tag" "$work/kernel/untag" "$work/kernel/mode"
    printf 'all:\n\t@echo made\n' >"$work/project/Makefile"
    start_quelvarkd quelvarkd "$work/kernel" "$sock" "$work/daemon.log"
    QUELVARK_SOCK=$sock
    export QUELVARK_SOCK
    run_example "quelvarkctl(1)'s example" "$work/example.sh" "$work/project" \
        '^PONG$' '"name": "paintr"' '^made$' '^3 paintr role=render$'
    echo "ok: quelvarkctl(1)'s example"
    ;;
readme)
    # As the README says: `make run` (scripts/run-demo.sh on this build) in one terminal, the
    # blocks in another, in a copy of the tree's layout (build/, scripts/) of the test's own.
    fuse_mounts || skip "FUSE cannot be mounted here, and the README's blocks talk to the simulator"
    mkdir "$work/tree" || fail "cannot make $work/tree"
    ln -s "$build_dir" "$work/tree/build" || fail "cannot link $build_dir"
    ln -s "$source_dir/scripts" "$work/tree/scripts" || fail "cannot link $source_dir/scripts"
    # Each block by the beginning of one of its lines, and what its output must hold.
    blocks=('export QUELVARK_SOCK=run/quelvark.sock' '^PONG$;^OK$;"?paintr"?'
        'echo PING | socat -t 5 - UNIX-CONNECT:run/quelvark.sock' '^PONG$;^OK$;^1 tag "812 2" -> ok')
    for ((b = 0; b < ${#blocks[@]}; b += 2)); do
        first=${blocks[b]}
        IFS=';' read -ra checks <<<"${blocks[b + 1]}"
        readme_block "$first" >"$work/example.sh"
        [ -s "$work/example.sh" ] || fail "the README has no block with a line that begins: $first"
        for ((i = 1; i <= runs; i++)); do
            (cd "$work/tree" && exec scripts/run-demo.sh build) >"$work/demo.log" 2>&1 &
            started=($!)
            until quelvarkctl --sock="$work/tree/run/quelvark.sock" ping >/dev/null 2>&1; do
                kill -0 "${started[0]}" 2>/dev/null || fail "make run's demo ended: $(cat "$work/demo.log")"
                sleep 0.05
            done
            run_example "the README's block of '$first' (run $i of $runs)" "$work/example.sh" \
                "$work/tree" "${checks[@]}"
            kill "${started[0]}"
            wait "${started[0]}"
            started=()
            [ ! -e "$work/tree/run" ] || fail "make run's demo left $work/tree/run: $(cat "$work/demo.log")"
        done
        echo "ok: the README's block of '$first', $runs runs in a row"
    done
    ;;
*)
    fail "no examples called '$which'"
    ;;
esac
