# shellcheck shell=sh
# Sourced by the tests of debian/tests, which run from the source tree's top directory with a
# scratch directory in AUTOPKGTEST_TMP: the installed quelvarkd started on a socket there, and
# stopped with every other process a test started when it exits.
set -eu
LC_ALL=C
export LC_ALL
tmp=${AUTOPKGTEST_TMP:?AUTOPKGTEST_TMP names no scratch directory}
socket=$tmp/quelvark.sock
# shellcheck source=tests/packaging/test_support.sh
. tests/packaging/test_support.sh
started="" # the pids of processes a test starts, but the daemon ($daemon_pid)
stop_started() {
    end_quelvarkd
    for pid in $started; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    started=""
}
trap stop_started EXIT
trap 'exit 1' HUP INT TERM

# start_daemon KERNEL_DIR: /usr/sbin/quelvarkd on KERNEL_DIR at $socket, once it listens.
start_daemon() {
    start_quelvarkd /usr/sbin/quelvarkd "$1" "$socket" "$tmp/daemon.log"
}

# stop_daemon: SIGTERM, and the daemon must exit 0 and remove its socket.
stop_daemon() {
    stop_quelvarkd
    [ ! -e "$socket" ] || fail "quelvarkd left $socket behind"
}

# run_example PROGRAM: quelvark(3)'s example against the daemon at $socket prints what the
# installed page says it prints.
run_example() {
    # shellcheck source=tests/packaging/manual_example.sh
    . tests/packaging/manual_example.sh
    page_example /usr/share/man/man3/quelvark.3.gz 2 >"$tmp/expected"
    QUELVARK_SOCK=$socket "$1" >"$tmp/output" || fail "$1 failed"
    if ! cmp -s "$tmp/expected" "$tmp/output"; then
        diff -u "$tmp/expected" "$tmp/output" >&2 || true
        fail "$1 does not print what quelvark(3) says"
    fi
}

# example_source FILE: quelvark(3)'s example program, from the installed page.
example_source() {
    # shellcheck source=tests/packaging/manual_example.sh
    . tests/packaging/manual_example.sh
    page_example /usr/share/man/man3/quelvark.3.gz 1 >"$1"
    [ -s "$1" ] || fail "the installed quelvark(3) has no example"
}
