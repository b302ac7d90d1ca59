#!/bin/sh
# The kernel module's own contract, file by file, with nothing but the shell, echo and cat:
# run as root inside the guest that scripts/test-kernel.sh boots, never on a host. Each check
# prints "QV pass NAME" or "QV fail NAME: WHY", which the host counts.
# Usage: module_test.sh MODULE.ko HOLD_THREADS
# busybox's sh and echo, whose -n writes the payload in one write call:
# shellcheck disable=SC3037
KO=$1
HOLD_THREADS=$2
P=/proc/quelvark
PARAMS=/sys/module/quelvark/parameters
DEFAULT_AGENTS=1:mira:worker,2:paintr:render
TABLE_MAX=4096
NL='
'

pass() { echo "QV pass $1"; }
fail() { echo "QV fail $1: $2"; }
# expect NAME WANT GOT
expect() {
	if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "want '$2', got '$3'"; fi
}
# put FILE PAYLOAD: writes PAYLOAD in one write call (echo -n); prints "ok" or the error's text.
put() {
	if err=$( { echo -n "$2" >"$1"; } 2>&1); then echo ok; else echo "${err##*: }"; fi
}
# expect_put NAME FILE PAYLOAD WANT
expect_put() { expect "$1" "$4" "$(put "$2" "$3")"; }
status() { cat $P/status; }
# has_line NAME LINE: whether status holds LINE, whole.
has_line() {
	if status | grep -qxF "$2"; then pass "$1"; else fail "$1" "no line '$2' in: $(status)"; fi
}
lacks_line() {
	if status | grep -qxF "$2"; then fail "$1" "line '$2' is there"; else pass "$1"; fi
}
# The status lines of tasks only.
tasks() { status | grep '^task ' | sort; }
comm() { cat "/proc/$1/comm"; }
dmesg_clean() {
	found=$(dmesg | grep -E 'BUG|WARNING|Oops')
	expect "$1" "" "$found"
}
# A pid that no process has now: a child started and reaped.
gone_pid() {
	sleep 0 &
	g=$!
	wait $g
	echo $g
}

load() { insmod "$KO" "$@"; }

# --- loading ---------------------------------------------------------------------------------
if load; then pass load.insmod; else fail load.insmod "insmod failed"; exit 0; fi
expect load.file_modes "mode --w------- root
status -r--r--r-- root
tag --w------- root
untag --w------- root" "$(cd $P && for f in *; do echo "$f $(stat -c '%A %U' "$f")"; done)"
expect load.status_default "mode phone
1 mira role=worker
2 paintr role=render" "$(status)"
expect load.status_ends_in_line_feed 51 "$(status | wc -c)"
expect load.parameters_default "$DEFAULT_AGENTS 0 0" \
	"$(cat $PARAMS/agents) $(cat $PARAMS/fail_writes) $(cat $PARAMS/status_padding)"

sleep 1000 &
A=$!
tail -f /dev/null &
B=$!
sleep 0.2

# --- tag -------------------------------------------------------------------------------------
expect_put tag.live_task $P/tag "$A 2" ok
has_line tag.status_shows_task "task $A 2 $(comm $A)"
expect_put tag.trailing_line_feed $P/tag "$B 1$NL" ok
has_line tag.status_shows_comm "task $B 1 tail"
expect_put tag.retag $P/tag "$A 1" ok
expect tag.retag_replaces "task $A 1 sleep" "$(tasks | grep "^task $A ")"
expect_put tag.no_such_process $P/tag "2147483647 1" "No such process"
expect_put tag.reaped_process $P/tag "$(gone_pid) 1" "No such process"
expect_put tag.unlisted_agent_before_pid $P/tag "2147483647 3" "Invalid argument"
i=0
for payload in "$NL" "abc" "$A" "$A " "$A 3" "$A 0" "$A -1" "$A x" "0 1" "-1 1" "+$A 1" \
	" $A 1" "$A  1" "$A 1 " "$A 1$NL$NL" "$A 1$(printf '\r')" "$A 1x" "$A +1" \
	"2147483648 1" "$A 99999999999" "$A 1 2" "$(printf '%040d' 7)"; do
	i=$((i + 1))
	expect_put "tag.malformed_$i" $P/tag "$payload" "Invalid argument"
done
expect tag.refusals_change_nothing "task $A 1 sleep
task $B 1 tail" "$(tasks)"

# --- exited tasks leave the table ------------------------------------------------------------
sleep 1000 &
C=$!
expect_put exit.tag $P/tag "$C 2" ok
kill $C
wait $C 2>/dev/null
lacks_line exit.task_left "task $C 2 sleep"
expect exit.others_stay 2 "$(tasks | wc -l)"

# --- a pid given to a later process --------------------------------------------------------
# The next pid is chosen (ns_last_pid): a sleep tagged, ended and reaped, then a new sleep made
# to get its number. The tag held the first task, never the number: the second is not tagged.
sleep 1000 &
R=$!
expect_put reuse.tag $P/tag "$R 2" ok
kill $R
wait $R 2>/dev/null
echo $((R - 1)) >/proc/sys/kernel/ns_last_pid
sleep 1000 &
R2=$!
expect reuse.same_pid "$R" "$R2"
lacks_line reuse.later_process_untagged "task $R2 2 sleep"
expect_put reuse.later_process_tagged_anew $P/tag "$R2 1" ok
expect reuse.one_line "task $R2 1 sleep" "$(tasks | grep "^task $R2 ")"
kill $R2
wait $R2 2>/dev/null

# --- untag -----------------------------------------------------------------------------------
expect_put untag.tagged $P/untag "$B" ok
lacks_line untag.gone_from_status "task $B 1 tail"
expect_put untag.untagged_live_task $P/untag "$B$NL" ok
expect_put untag.no_such_process $P/untag 2147483647 "No such process"
expect_put untag.reaped_process $P/untag "$(gone_pid)" "No such process"
i=0
for payload in "$NL" "abc" "0" "-5" "+$A" " $A" "$A 1" "$A$NL$NL" "2147483648"; do
	i=$((i + 1))
	expect_put "untag.malformed_$i" $P/untag "$payload" "Invalid argument"
done
expect untag.others_stay "task $A 1 sleep" "$(tasks)"

# --- mode ------------------------------------------------------------------------------------
expect_put mode.gaming $P/mode gaming ok
has_line mode.status_gaming "mode gaming"
expect_put mode.phone_line_feed $P/mode "phone$NL" ok
has_line mode.status_phone "mode phone"
i=0
for payload in "$NL" "turbo" "Gaming" "PHONE" "phone " " phone" "phone$NL$NL" \
	"gaming$(printf '\r')" "phonegaming"; do
	i=$((i + 1))
	expect_put "mode.malformed_$i" $P/mode "$payload" "Invalid argument"
done
expect mode.refusals_change_nothing "mode phone" "$(status | head -n 1)"

# --- who may write ---------------------------------------------------------------------------
for f in tag untag mode; do
	expect "access.nobody_writes_$f" "Permission denied" \
		"$(su -s /bin/sh nobody -c "echo -n '$A 1' >$P/$f" 2>&1 | sed 's/.*: //')"
done
expect access.nobody_reads_status "$(status)" "$(su -s /bin/sh nobody -c "cat $P/status")"

# --- pid namespaces --------------------------------------------------------------------------
# Inside a new one: a sleep tagged by its pid there; the outer tagged task is out of sight, and
# its number names nothing there.
inner=$(unshare -p -f sh -c "
	sleep 1000 &
	s=\$!
	echo -n \"\$s 2\" >$P/tag && echo tagged \$s
	( echo -n '$A 1' >$P/tag ) 2>&1 | sed 's/.*: /outer /'
	grep '^task ' $P/status | sed 's/^/sees /'
	kill \$s
" 2>&1)
expect pidns.tag_inner_and_outer_unseen "tagged 2
outer No such process
sees task 2 2 sleep" "$inner"
sleep 0.2
expect pidns.inner_task_gone "task $A 1 sleep" "$(tasks)"
# Seen from outside, a task tagged inside is listed by its pid out here, whose NSpid ends in
# the pid it was tagged by: the first process there tags itself, then becomes a sleep.
unshare -p -f sh -c "echo -n '1 2' >$P/tag; exec sleep 1000" &
U=$!
n=0
while [ "$(tasks | wc -l)" -lt 2 ] && [ $n -lt 50 ]; do
	sleep 0.1
	n=$((n + 1))
done
inner_task=$(tasks | grep ' 2 sleep$' | awk '{print $2}')
expect pidns.outer_pid_shown "1" \
	"$(awk '/^NSpid/ {print $NF}' "/proc/${inner_task:-0}/status" 2>/dev/null)"
[ -n "$inner_task" ] && kill -9 "$inner_task"
wait $U 2>/dev/null
expect pidns.all_gone "task $A 1 sleep" "$(tasks)"

# --- a full table ----------------------------------------------------------------------------
# The threads of one process, each a task: with A already tagged, the table holds TABLE_MAX - 1
# of them, and the next is refused.
# The file is there before the holder starts, so that it can be counted at once.
: >/tmp/tids
"$HOLD_THREADS" $TABLE_MAX >/tmp/tids &
H=$!
n=0
while [ "$(wc -l </tmp/tids)" -lt $TABLE_MAX ] && [ $n -lt 600 ]; do
	sleep 0.1
	n=$((n + 1))
done
refused=0
taken=0
while read -r tid; do
	if echo -n "$tid 1" >$P/tag 2>/dev/null; then taken=$((taken + 1)); else
		refused=$((refused + 1))
		last_refused=$tid
		last_error=$(put $P/tag "$tid 1")
	fi
done </tmp/tids
expect table.fills "$((TABLE_MAX - 1)) 1" "$taken $refused"
expect table.full_is_enospc "No space left on device" "$last_error"
expect_put table.retag_when_full $P/tag "$A 2" ok
first=$(head -n 1 /tmp/tids)
expect_put table.untag_makes_room $P/untag "$first" ok
expect_put table.room_taken $P/tag "$last_refused 2" ok
expect table.status_lists_all $TABLE_MAX "$(tasks | wc -l)"
kill $H
wait $H 2>/dev/null
expect table.exited_threads_pruned "task $A 2 sleep" "$(tasks)"
expect_put table.room_again $P/tag "$B 1" ok

# --- parameters at run time ------------------------------------------------------------------
echo 5 >$PARAMS/fail_writes
expect_put params.fail_writes_tag $P/tag "$A 1" "Input/output error"
expect_put params.fail_writes_untag $P/untag "$A" "Input/output error"
expect_put params.fail_writes_mode $P/mode gaming "Input/output error"
expect_put params.fail_writes_before_parsing $P/tag "junk" "Input/output error"
expect params.fail_writes_status_readable "mode phone" "$(status | head -n 1)"
i=0
for value in -1 4096 x "$NL" 5x; do
	i=$((i + 1))
	expect_put "params.fail_writes_refused_$i" $PARAMS/fail_writes "$value" "Invalid argument"
done
expect params.fail_writes_kept 5 "$(cat $PARAMS/fail_writes)"
echo 0 >$PARAMS/fail_writes
expect_put params.fail_writes_cleared $P/tag "$A 1" ok

base=$(status | wc -c)
echo 1000 >$PARAMS/status_padding
expect params.padding_bytes $((base + 1000)) "$(status | wc -c)"
# 1000 bytes: 15 lines of 64 and one of 40, after the mode, two agents and two tasks.
expect params.padding_lines "5 16" "$(status | grep -vc '^#') $(status | grep -c '^#')"
expect params.padding_after_tasks task "$(status | grep -v '^#' | tail -n 1 | cut -d' ' -f1)"
echo 9999 >$PARAMS/status_padding
expect params.padding_one_read_cut 4095 "$(dd if=$P/status bs=4095 count=1 2>/dev/null | wc -c)"
expect params.padding_head_first "mode phone" "$(dd if=$P/status bs=4095 count=1 2>/dev/null | head -n 1)"
echo 1048576 >$PARAMS/status_padding
expect params.padding_largest $((base + 1048576)) "$(status | wc -c)"
expect_put params.padding_refused $PARAMS/status_padding 1048577 "Invalid argument"
echo 0 >$PARAMS/status_padding
expect params.padding_off "$base" "$(status | wc -c)"

expect_put params.agents_set $PARAMS/agents "7:seven:one,2:paintr:render$NL" ok
expect params.agents_status "mode phone
7 seven role=one
2 paintr role=render" "$(status | grep -v '^task ')"
expect params.agents_read_back "7:seven:one,2:paintr:render" "$(cat $PARAMS/agents)"
expect params.agents_unlisted_tag_dropped "" "$(tasks)"
expect_put params.agents_old_id_refused $P/tag "$A 1" "Invalid argument"
expect_put params.agents_new_id_taken $P/tag "$A 7" ok
expect_put params.agents_listed_tag_kept $PARAMS/agents "7:renamed:one" ok
expect params.agents_renamed_keeps_task "task $A 7 sleep" "$(tasks)"
i=0
for list in "1:a" "1:a:b:c" "x:a:b" "1::b" "1:a:" ":a:b" "1:a:b,1:c:d" "1:a b:c" \
	"+1:a:b" "2147483648:a:b" "1:$(printf '%032d' 0):r" "1:n:$(printf '%032d' 0)" \
	"$(seq -s, 1 17 | sed 's/\([0-9]*\)/\1:a\1:r/g')" "1:a:b 2:c:d" "1:a:$(printf '\001')"; do
	i=$((i + 1))
	expect_put "params.agents_refused_$i" $PARAMS/agents "$list" "Invalid argument"
done
expect params.agents_refused_kept "7:renamed:one" "$(cat $PARAMS/agents)"
expect_put params.agents_sixteen $PARAMS/agents \
	"$(seq -s, 1 16 | sed 's/\([0-9]*\)/\1:a\1:r/g')" ok
expect params.agents_sixteen_listed 16 "$(status | grep -c ' role=r$')"
expect_put params.agents_negative_id $PARAMS/agents "-3:neg:r,0:zero:r" ok
expect_put params.agents_negative_tag $P/tag "$A -3" ok
expect_put params.agents_empty $PARAMS/agents "$NL" ok
expect params.agents_empty_status "mode phone" "$(status)"
expect_put params.agents_default $PARAMS/agents "$DEFAULT_AGENTS" ok

rmmod quelvark
load agents=3:x:y,4:z:w status_padding=10 fail_writes=0
expect params.at_load "mode phone
3 x role=y
4 z role=w
#--------" "$(status)"
rmmod quelvark
if load agents=1:bad 2>/dev/null; then
	fail params.at_load_refused "loaded with a malformed list"
	rmmod quelvark
else
	expect params.at_load_refused "no" "$([ -e $P ] && echo yes || echo no)"
fi

# --- loading and unloading with tags held ----------------------------------------------------
stale=0
left=0
for i in $(seq 1 20); do
	load || {
		fail "unload.loop_$i" "insmod failed"
		break
	}
	echo -n "$A 1" >$P/tag
	echo -n "$B 2" >$P/tag
	exec 3<$P/status
	exec 4>$P/tag
	rmmod quelvark || fail "unload.loop_$i" "rmmod failed"
	[ -e $P ] && left=$((left + 1))
	cat <&3 >/dev/null 2>&1 && stale=$((stale + 1))
	echo -n "$A 1" >&4 2>/dev/null && stale=$((stale + 1))
	exec 3<&- 4>&-
done
expect unload.directory_removed 0 "$left"
expect unload.open_files_fail_after 0 "$stale"
load
expect unload.nothing_kept "mode phone
1 mira role=worker
2 paintr role=render" "$(status)"

# --- unloading gives every reference back ---------------------------------------------------
# Every struct pid lives in the slab cache "pid", its own since the guest boots with
# slab_nomerge: the tasks of 1000 threads, tagged and ended, are held by the table alone (nothing
# walks it meanwhile) until the module is unloaded, which must give them all back. The cache's
# count of objects in use is rough by a slab or so per CPU, hence the margins; the struct pids of
# the processes the tests above ended are freed after an RCU grace period, so the count settles
# for a second before it is first read, lest their frees be taken for references the table lost.
pid_objects() { awk '$1 == "pid" { print $2 }' /proc/slabinfo; }
sleep 1
before=$(pid_objects)
: >/tmp/tids
"$HOLD_THREADS" 1000 >/tmp/tids &
H=$!
n=0
while [ "$(wc -l </tmp/tids)" -lt 1000 ] && [ $n -lt 300 ]; do
	sleep 0.1
	n=$((n + 1))
done
while read -r tid; do echo -n "$tid 1" >$P/tag; done </tmp/tids
kill $H
wait $H 2>/dev/null
held=$(pid_objects)
rmmod quelvark
after=$(pid_objects)
expect unload.ended_tasks_held yes "$([ $((held - before)) -ge 600 ] && echo yes ||
	echo "no: $before, then $held")"
expect unload.references_given_back yes "$([ $((after - before)) -lt 300 ] && echo yes ||
	echo "no: $before, $held held, then $after")"
load

# --- writers and readers at once -------------------------------------------------------------
for _ in 1 2 3; do
	(for i in $(seq 1 300); do
		echo -n "$A $((i % 2 + 1))" >$P/tag
		echo -n "$B 1" >$P/tag
		echo -n "$B" >$P/untag
	done) 2>/dev/null &
done
for _ in 1 2; do
	(for i in $(seq 1 300); do cat $P/status >/dev/null; done) &
done
(for i in $(seq 1 100); do
	echo "1:mira:worker,2:paintr:render,$i:n$i:r" >$PARAMS/agents
	echo $((i * 10)) >$PARAMS/status_padding
	echo -n gaming >$P/mode
done) 2>/dev/null &
wait_for() { # the background loops; A and B keep running
	for j in $(jobs -p); do
		[ "$j" = "$A" ] || [ "$j" = "$B" ] || wait "$j"
	done
}
wait_for
echo 0 >$PARAMS/status_padding
echo "$DEFAULT_AGENTS" >$PARAMS/agents
expect concurrent.status_sane "mode gaming
1 mira role=worker
2 paintr role=render" "$(status | grep -v '^task ')"
expect concurrent.task_lines 1 "$(tasks | grep -c "^task $A ")"

kill $A $B
wait $A $B 2>/dev/null
expect concurrent.tasks_pruned "" "$(tasks)"
if rmmod quelvark; then pass unload.rmmod; else fail unload.rmmod "rmmod failed"; fi
dmesg_clean module.dmesg_clean
