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
rmmod quelvark
