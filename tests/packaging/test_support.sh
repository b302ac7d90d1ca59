# shellcheck shell=sh
# Sourced by the packaging tests (and by debian/tests/common.sh, deb_boot_inside.sh and
# scripts/check-distribution-install.sh, from the source tree): a check's failure and skip, and a
# quelvarkd of the test's own, started, waited for until it listens, and stopped by its pid.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Status 77: CTest's SKIP_RETURN_CODE, and what the Makefile's deb targets let pass.
skip() {
    echo "SKIP: $*"
    exit 77
}

daemon_pid=""
daemon_log=""

# start_quelvarkd DAEMON KERNEL_DIR SOCKET LOG [OPTION...]: DAEMON [OPTION...] on KERNEL_DIR at
# SOCKET, its standard error in LOG, in the background as $daemon_pid; returns once it listens.
start_quelvarkd() {
    start_program=$1 start_kernel=$2 start_socket=$3 start_log=$4
    shift 4
    "$start_program" "$@" --proc="$start_kernel" --sock="$start_socket" 2>"$start_log" &
    daemon_pid=$!
    await_quelvarkd "$start_socket" "$start_log"
}

# await_quelvarkd SOCKET LOG: waits until the daemon $daemon_pid, whose standard error is LOG,
# listens at SOCKET (a file there that nothing listens on yet, or any more, does not count:
# /proc/net/unix shows a listening socket with the flag __SO_ACCEPTCON, 00010000, in state 01).
# Fails, showing LOG, when the daemon exits first or has not listened after 600 waits of 0.05 s,
# at least 30 s: on a loaded machine it takes a fraction of that.
await_quelvarkd() {
    daemon_log=$2
    await_tries=0
    until awk -v path="$1" '$4 == "00010000" && $6 == "01" &&
        substr($0, length($0) - length(path)) == " " path { found = 1 } END { exit !found }' /proc/net/unix; do
        kill -0 "$daemon_pid" 2>/dev/null || { cat "$daemon_log" >&2; fail "quelvarkd exited"; }
        await_tries=$((await_tries + 1))
        [ "$await_tries" -le 600 ] || { cat "$daemon_log" >&2; fail "quelvarkd never listened at $1"; }
        sleep 0.05
    done
}

# stop_quelvarkd: SIGTERM to $daemon_pid, which must then exit 0.
stop_quelvarkd() {
    kill -TERM "$daemon_pid"
    stop_status=0
    wait "$daemon_pid" || stop_status=$?
    daemon_pid=""
    [ "$stop_status" = 0 ] ||
        { cat "$daemon_log" >&2; fail "quelvarkd did not stop cleanly: it exited $stop_status on SIGTERM"; }
}

# end_quelvarkd: for an exit trap, ends $daemon_pid, if one runs still, whatever its status.
end_quelvarkd() {
    if [ -n "$daemon_pid" ]; then
        kill -TERM "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
        daemon_pid=""
    fi
}
