#!/bin/sh
# Runs quelvarkd from BUILD_DIR (default: build) under valgrind memcheck through one scripted
# session on a kernel directory of ordinary files, then stops it with SIGTERM. The session:
# TAG, UNTAG, MODE and STATUS while the kernel is reachable; malformed lines; the kernel gone
# (split-brain) with actions queued past the ring's 64; the kernel back, commands that drop
# superseded actions, and an idle tick that replays the rest. Every reply is checked.
#
# Passes (exit 0) when memcheck reports no error, nothing is definitely lost and the daemon
# exits 0; prints memcheck's summary either way. Needs valgrind and socat.
set -eu

build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
daemon=$(cd "$build" && pwd)/quelvarkd
[ -x "$daemon" ] || { echo "valgrind-check: no daemon at $daemon (make build)" >&2; exit 2; }

dir=$(mktemp -d /tmp/quelvark-valgrind.XXXXXX)
kernel=$dir/kernel
sock=$dir/q.sock
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

failures=0
fail() {
    echo "valgrind-check: FAIL: $*" >&2
    failures=$((failures + 1))
}

# wait_log NEEDLE SECONDS: waits until the daemon's log holds NEEDLE.
wait_log() {
    tries=$(($2 * 10))
    while ! grep -qF -- "$1" "$dir/daemon.log"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { fail "no \"$1\" in the log within $2 s"; return 1; }
        sleep 0.1
    done
}

# session NAME REQUESTS EXPECTED: sends REQUESTS (printf format) on one connection and checks
# the replies against EXPECTED (printf format).
session() {
    # shellcheck disable=SC2059
    printf "$2" | socat -t 30 - "UNIX-CONNECT:$sock" >"$dir/got"
    # shellcheck disable=SC2059
    printf "$3" >"$dir/want"
    cmp -s "$dir/got" "$dir/want" || {
        fail "session \"$1\": replies differ"
        diff "$dir/want" "$dir/got" >&2 || true
    }
}

"$root/scripts/demo-kernel.sh" "$kernel"
status_text=$(cat "$kernel/status")

valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=definite \
    --error-exitcode=1 --log-file="$dir/valgrind.log" \
    "$daemon" --proc="$kernel" --sock="$sock" 2>"$dir/daemon.log" &
pid=$!
wait_log "listening on" 60

session "reachable" \
    'PING\nTAG 812 mira\nTAG 813 3\nUNTAG 812\nMODE gaming\nSTATUS\n' \
    "PONG\nOK\nOK\nOK\nOK\nOK\n$status_text\n\nEND\n"
session "malformed" \
    'TAG\nTAG 0 mira\nTAG 812 nobody\nMODE turbo\nUNTAG x\nBOGUS\nPI\0NG\n\377\376\n' \
    "ERR unknown command\nERR bad args (want: TAG <pid> <agent>)\nERR unknown agent 'nobody'\nERR unknown mode 'turbo' (want phone|gaming)\nERR bad args (want: UNTAG <pid>)\nERR unknown command\nERR unknown command\nERR unknown command\n"
long=$(head -c 3000 /dev/zero | tr '\0' x)
session "a line of 3000 bytes" "${long}\nPING\n" \
    'ERR unknown command\nERR unknown command\nERR unknown command\nPONG\n'

# The kernel goes away (its files do: the daemon holds its directory open, so moving the
# directory would not reach it): 67 actions overflow the ring of 64, then three more are
# queued. Their pids are above any pid_max, so that no process ending meanwhile has its actions
# dropped stale.
mkdir "$dir/away"
mv "$kernel/tag" "$kernel/untag" "$kernel/mode" "$kernel/status" "$dir/away/"
overflow="" want=""
for n in $(seq 2147481000 2147481066); do
    overflow="${overflow}UNTAG $n\n"
    want="${want}OK queued (split-brain)\n"
done
session "queue overflow" "$overflow" "$want"
session "split-brain" \
    'TAG 2147480900 paintr\nMODE phone\nUNTAG 2147480901\nSTATUS\n' \
    'OK queued (split-brain)\nOK queued (split-brain)\nOK queued (split-brain)\nERR kernel unreachable (split-brain, 64 queued)\n'
[ "$(grep -c "queue full, dropping oldest" "$dir/daemon.log")" -eq 6 ] ||
    fail "not six actions dropped from the full ring"

# The kernel is back: commands that reach it drop the pending actions they supersede, and an
# idle tick replays the rest oldest first (UNTAG 2147481006 to 2147481065, then
# UNTAG 2147480901). The tick comes every 5 s whatever the traffic, so the commands go in just
# after one: the status file comes back first, and once the tick that reads it has failed its
# replay on the missing untag file (and logged so), 5 s are left before the next.
failed_writes() { grep -c "kernel unreachable writing untag" "$dir/daemon.log" || true; }
before=$(failed_writes)
mv "$dir/away/status" "$kernel/"
tries=600
while [ "$(failed_writes)" -le "$before" ]; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { fail "no idle tick read the status file back within 60 s"; break; }
    sleep 0.1
done
mv "$dir/away/tag" "$dir/away/untag" "$dir/away/mode" "$kernel/"
session "back" 'MODE gaming\nTAG 2147480900 mira\nUNTAG 2147481066\n' 'OK\nOK\nOK\n'
for dropped in "MODE phone" "TAG 2147480900 paintr" "UNTAG 2147481066"; do
    grep -qF "dropped superseded: $dropped" "$dir/daemon.log" || fail "\"$dropped\" not dropped"
done
wait_log "replayed: UNTAG 2147480901" 60
[ "$(grep -c "replayed: " "$dir/daemon.log")" -eq 61 ] || fail "not 61 actions replayed"
[ "$(grep "replayed: " "$dir/daemon.log" | tail -n 1 | sed 's/.*replayed: //')" = "UNTAG 2147480901" ] ||
    fail "UNTAG 2147480901 was not replayed last"
session "after the replay" 'STATUS\nPING\n' "OK\n$status_text\n\nEND\nPONG\n"

kill -TERM "$pid"
exit_status=0
wait "$pid" || exit_status=$?
pid=""
wait_log "shutting down (0 actions still queued)" 1 || true
[ "$exit_status" -eq 0 ] || fail "the daemon under valgrind exited $exit_status"

echo "memcheck summary:"
grep -E "total heap usage|definitely lost|indirectly lost|possibly lost|still reachable|All heap blocks|ERROR SUMMARY" \
    "$dir/valgrind.log" | sed 's/^==[0-9]*== */  /'
grep -q "ERROR SUMMARY: 0 errors" "$dir/valgrind.log" || fail "memcheck reported errors"
if ! grep -q "All heap blocks were freed" "$dir/valgrind.log"; then
    grep -q "definitely lost: 0 bytes" "$dir/valgrind.log" || fail "memory definitely lost"
fi
if [ "$failures" -ne 0 ]; then
    echo "valgrind-check: $failures failure(s); memcheck's log:" >&2
    cat "$dir/valgrind.log" >&2
    echo "the daemon's log:" >&2
    cat "$dir/daemon.log" >&2
    exit 1
fi
echo "valgrind-check: passed (no memcheck errors, nothing definitely lost, exit status 0)"
