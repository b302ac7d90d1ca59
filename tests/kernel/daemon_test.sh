#!/bin/sh
# The daemon, quelvarkctl and quelvark(3)'s example on the real module, with the daemon's
# defaults (/proc/quelvark, /dev/socket/quelvark): run as root inside the guest that
# scripts/test-kernel.sh boots. Prints "QV pass NAME" or "QV fail NAME: WHY" per check.
# Usage: daemon_test.sh MODULE.ko
KO=$1
P=/proc/quelvark
SOCK=/dev/socket/quelvark

pass() { echo "QV pass $1"; }
fail() { echo "QV fail $1: $2"; }
expect() {
	if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "want '$2', got '$3'"; fi
}
tasks() { grep '^task ' $P/status; }

insmod "$KO" || { fail daemon.insmod "insmod failed"; exit 0; }
quelvarkd 2>/tmp/quelvarkd.log &
D=$!
n=0
while [ ! -S $SOCK ] && [ $n -lt 100 ]; do
	sleep 0.1
	n=$((n + 1))
done
expect daemon.ping 0 "$(quelvarkctl ping >/dev/null 2>&1; echo $?)"
sleep 1000 &
S=$!
expect daemon.tag_by_name 0 "$(quelvarkctl tag $S paintr >/dev/null 2>&1; echo $?)"
expect daemon.tag_landed "task $S 2 sleep" "$(tasks)"
expect daemon.untag 0 "$(quelvarkctl untag $S >/dev/null 2>&1; echo $?)"
expect daemon.untag_landed "" "$(tasks)"
expect daemon.mode 0 "$(quelvarkctl mode gaming >/dev/null 2>&1; echo $?)"
expect daemon.mode_landed "mode gaming" "$(head -n 1 $P/status)"
expect daemon.status_passes_text "$(cat $P/status)" "$(quelvarkctl status 2>&1)"
expect daemon.refused_no_such_process "ERR kernel refused" \
	"$(printf 'TAG 2147483647 mira\n' | quelvarkctl send 2>&1)"
expect daemon.example "connect: ok
tag: ok
untag: ok
agents: ok
1 mira worker
2 paintr render" "$(quelvark-example 2>&1)"
kill $S
kill $D
wait $D
expect daemon.exit_status 0 "$?"
if grep -q 'resolved 2 agents' /tmp/quelvarkd.log; then pass daemon.resolved_agents; else
	fail daemon.resolved_agents "$(cat /tmp/quelvarkd.log)"
fi

# Actions queued while the module is unloaded outlive a restart of the daemon, whose queue is
# kept in a state directory, and reach the module once it is loaded again.
STATE=/tmp/quelvarkd-state
mkdir -m 0700 $STATE
start_kept() { # start_kept LOG: the daemon with the state directory, once it listens
	quelvarkd --state-dir=$STATE 2>"$1" &
	D=$!
	n=0
	while ! quelvarkctl ping >/dev/null 2>&1 && [ $n -lt 100 ]; do
		sleep 0.1
		n=$((n + 1))
	done
}
start_kept /tmp/quelvarkd.1.log
sleep 1000 &
K=$!
rmmod quelvark
expect daemon.kept_tag_queued "OK queued (split-brain)" "$(printf 'TAG %s paintr\n' $K | quelvarkctl send 2>&1)"
expect daemon.kept_mode_queued "OK queued (split-brain)" "$(printf 'MODE phone\n' | quelvarkctl send 2>&1)"
kill $D
wait $D
expect daemon.kept_at_shutdown 1 \
	"$(grep -c 'shutting down (2 actions still queued, kept for the next start)' /tmp/quelvarkd.1.log)"
start_kept /tmp/quelvarkd.2.log
expect daemon.kept_restored 1 "$(grep -c 'restored 2 of 2 queued actions' /tmp/quelvarkd.2.log)"
expect daemon.kept_pending "TAG $K paintr
MODE phone" "$(printf 'PENDING\n' | quelvarkctl send 2>&1 | sed -n 's/^[0-9]* //p')"
insmod "$KO" || fail daemon.kept_insmod "insmod failed"
n=0
while ! grep -q 'replayed: MODE phone' /tmp/quelvarkd.2.log && [ $n -lt 150 ]; do
	sleep 0.1
	n=$((n + 1))
done
expect daemon.kept_tag_replayed "task $K 2 sleep" "$(tasks)"
expect daemon.kept_mode_replayed "mode phone" "$(head -n 1 $P/status)"
expect daemon.kept_replayed_once 1 "$(grep -c "replayed: TAG $K paintr" /tmp/quelvarkd.2.log)"
quelvarkctl untag $K >/dev/null 2>&1
kill $K
kill $D
wait $D
cat /tmp/quelvarkd.1.log /tmp/quelvarkd.2.log | sed 's/^/QV log /'
rmmod quelvark
