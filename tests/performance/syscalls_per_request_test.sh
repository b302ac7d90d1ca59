#!/usr/bin/env bash
# Pins what a request costs the daemon: the system calls of each `make bench` workload, which
# must equal the table in docs/performance.md; no heap allocation after start-up; the C library
# alone among the daemon's libraries. With QUELVARK_PIN_UPDATE=1 it writes the table it measured
# into the document instead of comparing (`make pin-syscalls-update`).
#
#   syscalls_per_request_test.sh DAEMON LOAD-CLIENT ALLOC-SHIM DOCUMENT KERNEL-DIR-SCRIPT
#                                LIBRARIES-TEST
#   syscalls_per_request_test.sh --skip REASON     (exits 77: the build cannot be measured)
#
# One daemon runs for the whole test under strace, which writes every call it makes, and under
# the heap-counting shim. A workload's count is the calls between two moments when the daemon
# waits in accept for a connection, the first before its client starts and the second after
# the client has ended, so neither start-up nor shutdown is in it; its figure is the count for
# 2N requests less the count for N, divided by N, so that what a connection costs once (the
# accept and the end of stream of a keep-alive connection) is not either. Each count is then a
# property of the code, however the machine schedules the daemon and its client: a keep-alive
# or connection-per-request client sends a line only once the last reply is in, and the daemon's
# reads block, so a line costs one read whether it is already there or not; the pipelined
# workloads send 64 lines in one write and the next 64 once all their replies are in, so that
# every read of the daemon finds a whole batch. A window in which the idle tick came (its timer's
# SIGALRM), or in which a read of the lone connection outwaited its patience, is measured again.
set -euo pipefail

if [ "${1:-}" = --skip ]; then
    echo "skip: ${2:-}"
    exit 77
fi
[ $# -eq 6 ] || {
    echo "usage: $0 DAEMON LOAD-CLIENT ALLOC-SHIM DOCUMENT KERNEL-DIR-SCRIPT LIBRARIES-TEST" >&2
    exit 2
}
daemon_bin=$1 load_bin=$2 shim=$3 document=$4 kernel_script=$5 libraries_test=$6
update=${QUELVARK_PIN_UPDATE:-0}
begin_marker='<!-- syscalls-per-request table: begin -->'
end_marker='<!-- syscalls-per-request table: end -->'

command -v strace >/dev/null || { echo "skip: strace is not installed"; exit 77; }
strace -o /dev/null true 2>/dev/null ||
    { echo "skip: strace cannot trace a program here (ptrace is not permitted)"; exit 77; }

# The daemon needs the C library alone (the same check as packaging.daemon_libraries).
libraries_status=0
libraries_report=$(sh "$libraries_test" "$daemon_bin" 2>&1) || libraries_status=$?
if [ $libraries_status -eq 77 ]; then
    echo "$libraries_report"
    exit 77
fi
libraries=$(echo "$libraries_report" | sed -n 's/^needed: //p')

dir=$(mktemp -d "${TMPDIR:-/tmp}/quelvark-pin.XXXXXX")
trace=$dir/trace
strace_pid=""
daemon_pid=""
cleanup() {
    if [ -n "$daemon_pid" ]; then kill -TERM "$daemon_pid" 2>/dev/null || true; fi
    if [ -n "$strace_pid" ]; then
        for _ in $(seq 100); do
            kill -0 "$strace_pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -n "$daemon_pid" ]; then kill -KILL "$daemon_pid" 2>/dev/null || true; fi
        kill -KILL "$strace_pid" 2>/dev/null || true
        wait "$strace_pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- the daemon's log" >&2
    tail -n 20 "$dir/daemon.log" >&2 || true
    exit 1
}

sh "$kernel_script" "$dir/kernel"
# sh writes its pid, which exec makes the daemon's, so that the daemon can be signalled and
# ended by its own id. The daemon runs outside any service manager, as a plain start does: with
# no NOTIFY_SOCKET it sends no notices and makes no socket for them.
strace -o "$trace" -s 16 -- env -u NOTIFY_SOCKET -u WATCHDOG_USEC -u WATCHDOG_PID LD_PRELOAD="$shim" QUELVARK_ALLOC_REPORT="$dir/alloc.txt" \
    sh -c 'echo $$ >"$0" && exec "$@"' "$dir/daemon.pid" \
    "$daemon_bin" --proc="$dir/kernel" --sock="$dir/daemon.sock" \
    </dev/null >/dev/null 2>"$dir/daemon.log" &
strace_pid=$!

for _ in $(seq 300); do
    [ -s "$dir/daemon.pid" ] && grep -q "listening on" "$dir/daemon.log" && break
    kill -0 "$strace_pid" 2>/dev/null || fail "the daemon ended at start-up"
    sleep 0.1
done
grep -q "listening on" "$dir/daemon.log" || fail "the daemon did not start listening in 30 s"
daemon_pid=$(cat "$dir/daemon.pid")
# The table is of a kernel whose sockets give a pidfd of their peer (SO_PEERPIDFD, Linux 6.5):
# on an older one the daemon opens it at accept, and a connection costs other calls.
if grep -q "sockets give no pidfd of their peer" "$dir/daemon.log"; then
    echo "skip: this kernel's sockets give no pidfd of their peer (before Linux 6.5): the" \
        "pinned table is of one whose sockets do"
    exit 77
fi

# Waits until the daemon waits for a connection: strace writes a call when it is entered and
# ends the line when it returns, so the trace ends in an accept without its result.
wait_for_accept() {
    local last
    for _ in $(seq 300); do
        if [ "$(tail -c 1 "$trace" | wc -l)" -eq 0 ]; then
            last=$(tail -c 200 "$trace" | tail -n 1)
            case "$last" in accept4\(*) return 0 ;; esac
        fi
        sleep 0.1
    done
    fail "the daemon did not come back to accept within 30 s; the trace ends: $(tail -n 3 "$trace")"
}

fd_count() { ls "/proc/$daemon_pid/fd" | wc -l; }

# The heap is counted from here on, after start-up: the shim's handler runs before the daemon
# does anything more, and the trace shows when it has.
wait_for_accept
kill -USR1 "$daemon_pid"
for _ in $(seq 300); do
    grep -q '^--- SIGUSR1 ' "$trace" && break
    sleep 0.1
done
grep -q '^--- SIGUSR1 ' "$trace" || fail "the daemon did not take SIGUSR1 in 30 s"
wait_for_accept
fds_at_start=$(fd_count)

# run MODE LINE COUNT: one client run; the client checks every reply.
run() {
    "$load_bin" --sock="$dir/daemon.sock" --mode="$1" --line="$2" --count="$3" --warmup=0 \
        --depth=64 >/dev/null || fail "the load client failed: $1 '$2' $3"
}

# count_calls MODE LINE COUNT: the calls of one run, a line "name count" for each call.
count_calls() {
    local attempt start end window
    for attempt in 1 2 3; do
        wait_for_accept
        start=$(wc -l <"$trace")
        run "$@"
        wait_for_accept
        end=$(wc -l <"$trace")
        # The accept of the first wait returns in the window; the last one has not.
        window=$(sed -n "$((start + 1)),${end}p" "$trace")
        # The tick's timer (SIGALRM every 5 s) cuts a wait short and brings the tick's calls; a
        # read of the lone connection whose patience ran out (the client was slow to send its
        # next line) goes on in poll.
        if echo "$window" | grep -qE '^--- SIGALRM|= -1 (EAGAIN|EINTR)'; then
            echo "  (the idle tick or a slow client came while $1 '$2' ran: measured again," \
                "try $attempt)" >&2
            continue
        fi
        echo "$window" | awk '
            /^[a-z_0-9]+\(/ { calls[substr($0, 1, index($0, "(") - 1)]++; next }
            { print "unexpected line in the trace: " $0 > "/dev/stderr"; bad = 1 }
            END { for (name in calls) print name, calls[name]; exit bad }' ||
            fail "the trace of $1 '$2' holds more than calls"
        return 0
    done
    fail "an idle tick or a slow client came in each of 3 tries of $1 '$2'"
}

# name, the load client's mode, the request (_ for a space), N: the workloads of `make bench`,
# the pipelined ones in batches of 64 lines (see above).
workloads=(
    "keepalive-PING keepalive PING 100"
    "keepalive-TAG keepalive TAG_812_mira 100"
    "keepalive-MODE keepalive MODE_gaming 100"
    "keepalive-STATUS keepalive STATUS 100"
    "connect-PING connect PING 100"
    "connect-TAG connect TAG_812_mira 100"
    "pipeline-PING batch PING 640"
    "pipeline-TAG batch TAG_812_mira 640"
)

# A warm-up of every workload first: whatever the daemon does once, it has done.
for entry in "${workloads[@]}"; do
    read -r _ mode line _ <<<"$entry"
    run "$mode" "${line//_/ }" 64
done

rows=""
for entry in "${workloads[@]}"; do
    read -r name mode line count <<<"$entry"
    once=$(count_calls "$mode" "${line//_/ }" "$count")
    twice=$(count_calls "$mode" "${line//_/ }" $((2 * count)))
    # The calls of N more requests, by name (sorted by sort: awk's for-in has no order).
    rows+=$(printf '%s\n%s\n' "$once" "$twice" |
        awk -v once_lines="$(echo "$once" | wc -l)" '
            NR <= once_lines { calls[$1] -= $2; next }
            { calls[$1] += $2 }
            END { for (name in calls) if (calls[name] != 0) print name, calls[name] }' |
        LC_ALL=C sort |
        awk -v name="$name" -v n="$count" '
            function figure(x) { x = sprintf("%.4f", x); sub(/\.?0+$/, "", x); return x }
            { total += $2; by_call = by_call (NR == 1 ? "" : ", ") $1 " " figure($2 / n) }
            END { printf "| %s | %d | %d | %s | %s |\n", name, n, total, figure(total / n), by_call }'
    )$'\n'
done

wait_for_accept
fds_at_end=$(fd_count)
rm -f "$dir/alloc.txt"
kill -USR2 "$daemon_pid"
for _ in $(seq 300); do
    [ -s "$dir/alloc.txt" ] && break
    sleep 0.1
done
heap=$(cat "$dir/alloc.txt" 2>/dev/null) || fail "the heap-counting shim wrote no report"

measured=$(
    echo "| workload | requests | system calls | per request | per request, by call |"
    echo "|---|---:|---:|---:|---|"
    printf '%s' "$rows"
    echo
    echo "- heap calls after start-up, over the warm-up (64 requests of each workload) and the runs" \
        "above (N and 2N requests of each): $heap"
    echo "- libraries the daemon needs: $libraries"
)

echo "== measured (the calls of N more requests: 2N requests less N)"
echo "$measured"
echo "- descriptors: $fds_at_start after start-up, $fds_at_end after the runs"

problems=0
if [ "$heap" != "malloc=0 calloc=0 realloc=0 free=0 aligned=0" ]; then
    echo "FAIL: the daemon used the heap after start-up: $heap" >&2
    problems=1
fi
if [ $libraries_status -ne 0 ]; then
    echo "FAIL: $libraries_report" >&2
    problems=1
fi
if [ "$fds_at_end" -ne "$fds_at_start" ]; then
    echo "FAIL: the daemon held $fds_at_start descriptors after start-up and $fds_at_end after" \
        "the runs" >&2
    problems=1
fi

grep -qxF "$begin_marker" "$document" && grep -qxF "$end_marker" "$document" ||
    fail "$document has no table between the lines '$begin_marker' and '$end_marker'"
pinned=$(awk -v begin="$begin_marker" -v end="$end_marker" '
    $0 == end { inside = 0 } inside { print } $0 == begin { inside = 1 }' "$document")

if [ "$update" = 1 ]; then
    printf '%s\n' "$measured" >"$dir/table"
    awk -v begin="$begin_marker" -v end="$end_marker" -v table="$dir/table" '
        $0 == end { while ((getline row < table) > 0) print row; inside = 0 }
        !inside { print }
        $0 == begin { inside = 1 }' "$document" >"$dir/document"
    cat "$dir/document" >"$document"
    echo "== written into $document"
elif [ "$measured" != "$pinned" ]; then
    echo "== pinned in $document"
    echo "$pinned"
    echo "== difference (pinned, then measured)"
    diff <(echo "$pinned") <(echo "$measured") || true
    echo "FAIL: the daemon's system calls per request are not those pinned in $document;" \
        "after a deliberate change, make pin-syscalls-update writes the measured table there" >&2
    problems=1
else
    echo "== equal to the table pinned in $document"
fi
exit $problems
