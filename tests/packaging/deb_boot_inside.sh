#!/bin/sh
# The part of deb_boot_test.sh that runs inside the booted system, as its unit
# quelvark-boot-check.service, root, under the system's own systemd and journal. The packages
# are read from /quelvark-check/debs, quelvark(3)'s example program and its expected output from
# /quelvark-check/example; every line goes to /quelvark-check/out/log and the exit
# status to /quelvark-check/out/status, which the test reads once the system has powered off.
#
# The source tree, read-only, is /quelvark-check/source: its tests/packaging/test_support.sh is
# sourced, its debian/tests run.
#
# usage: deb_boot_inside.sh QUELVARK_DEB SIMKERNEL_DEB LIBRARY_DEB LIBRARY_DEV_DEB CLASSIFY_DEB
#        CLASSIFY_DEV_DEB   (file names under /quelvark-check/debs)
set -eu
LC_ALL=C
export LC_ALL
out=/quelvark-check/out
debs=/quelvark-check/debs
simkernel_pid=""
finish() {
    status=$?
    if [ -n "$simkernel_pid" ]; then
        kill -TERM "$simkernel_pid" 2>/dev/null || true
        wait "$simkernel_pid" 2>/dev/null || true
    fi
    echo "$status" >"$out/status"
}
trap finish EXIT
trap "exit 143" TERM
# The unit's standard error is its standard output: a failure's line goes to the log too.
# shellcheck source=tests/packaging/test_support.sh
. /quelvark-check/source/tests/packaging/test_support.sh

quelvark_deb=$1
simkernel_deb=$2
library_deb=$3
library_dev_deb=$4
classify_deb=$5
classify_dev_deb=$6
example=/quelvark-check/example
socket=/run/quelvark/quelvark.sock
admin_group=quelvark
service_command="/usr/sbin/quelvarkd --policy=owner --admin-group=$admin_group"
# The simulated kernel module, run by this check, and the daemon pointed at it by a drop-in as
# an administrator would write it.
kernel=/run/quelvark-kernel
simkernel_socket=/run/quelvark-simkernel.sock
dropin_dir=/etc/systemd/system/quelvarkd.service.d
# Users with no home and no login, each in a group of its own name: a user steering their own
# process, the owner of a process that user may not steer, and one made an administrator.
user=qv-user
other=qv-other
admin=qv-admin

last=$(date +%s%N)
ok() { # the check's line, with the time since the last one
    now=$(date +%s%N)
    echo "ok: $* ($(((now - last) / 1000000)) ms)"
    last=$now
}
as() { # as USER COMMAND...: run as USER with its groups, as after a new login
    who=$1
    shift
    setpriv --reuid="$who" --regid="$who" --init-groups -- "$@"
}
simkernel() { # simkernel REQUEST: the simulator's reply, through END for STATE, STATUS, JOURNAL
    perl -MSocket -MIO::Socket::UNIX -e '
        my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM, Peer => $ARGV[0]) or die "connect: $!\n";
        print $s "$ARGV[1]\n";
        my $listing = $ARGV[1] =~ /^(STATE|STATUS|JOURNAL)$/;
        my $first = <$s>;
        defined $first or die "no reply\n";
        print $first;
        if ($listing && $first eq "OK\n") { while (my $line = <$s>) { print $line; last if $line eq "END\n" } }
    ' "$simkernel_socket" "$1"
}
processes_named() { # the pids of every process whose name is $1, one a line
    for comm in /proc/[0-9]*/comm; do
        if [ "$(cat "$comm" 2>/dev/null)" = "$1" ]; then
            pid=${comm#/proc/}
            echo "${pid%/comm}"
        fi
    done
}
daemon_pids() {
    processes_named quelvarkd
}
main_pid() {
    systemctl show -p MainPID --value quelvarkd.service
}
unit_log() { # the daemon's journal lines, messages only
    journalctl -q -u quelvarkd.service -t quelvarkd -o cat --no-pager
}
wait_for_log() { # wait_for_log PATTERN: up to 15 s, for the daemon to log a line matching it
    tries=0
    until unit_log | grep -q -- "$1"; do
        tries=$((tries + 1))
        [ "$tries" -le 150 ] || { unit_log; fail "the daemon never logged '$1'"; }
        sleep 0.1
    done
}
# The paths of the file system that a package could leave behind, to compare before and after.
# apt's and dpkg's own records, logs, caches and systemd's state of the boot are left out.
snapshot() {
    find /etc /usr /var /opt /srv -xdev \
        \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \
        -o -path /var/tmp -o -path /var/lib/systemd/timers -o -path /var/lib/systemd/catalog \
        -o -path /var/lib/systemd/random-seed -o -path /etc/ld.so.cache \) -prune -o -print |
        sort
}

[ "$(cat /proc/1/comm)" = systemd ] && [ -d /run/systemd/system ] || fail "pid 1 is not systemd"
ok "booted: $(systemctl --version | head -n 1), $(. /etc/os-release && echo "$PRETTY_NAME")"

for name in "$user" "$other" "$admin"; do
    useradd --no-create-home --shell /usr/sbin/nologin --user-group "$name"
done
snapshot >"$out/paths-before"

# Installed as an administrator would: apt with the local files; their dependencies are in the
# image, so no network is needed.
(cd "$debs" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=60 "./$quelvark_deb" "./$simkernel_deb" "./$library_deb" "./$library_dev_deb" \
    "./$classify_deb" "./$classify_dev_deb") \
    >"$out/apt.log" 2>&1 || { cat "$out/apt.log"; fail "apt-get install failed"; }
ok "apt-get install ./$quelvark_deb ./$simkernel_deb ./$library_deb ./$library_dev_deb ./$classify_deb ./$classify_dev_deb"

group_entry=$(getent group "$admin_group") || fail "no group $admin_group"
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/quelvarkd.service)
[ "$exec_start" = "$service_command" ] || fail "the service runs '$exec_start'"
ok "system group $group_entry; the service runs $exec_start"

# The socket is the package's, enabled and started; the daemon waits for a client.
[ "$(systemctl is-enabled quelvarkd.socket)" = enabled ] || fail "quelvarkd.socket is not enabled"
[ "$(systemctl is-active quelvarkd.socket)" = active ] || fail "quelvarkd.socket is not active"
[ "$(systemctl is-enabled quelvarkd.service 2>/dev/null || true)" != enabled ] ||
    fail "quelvarkd.service is enabled; only its socket should be"
[ -S "$socket" ] || fail "no socket at $socket"
[ "$(stat -c %a "$socket")" = 666 ] || fail "the socket's mode is $(stat -c %a "$socket")"
# /proc/net/unix: a listening socket has the flag __SO_ACCEPTCON (00010000) and state 01.
awk -v path="$socket" '$4 == "00010000" && $6 == "01" && $8 == path { found = 1 } END { exit !found }' \
    /proc/net/unix || fail "nothing listens at $socket"
ok "quelvarkd.socket enabled and listening at $socket (mode 0666)"
[ "$(systemctl is-active quelvarkd.service || true)" = inactive ] || fail "quelvarkd.service runs already"
[ -z "$(daemon_pids)" ] || fail "a quelvarkd process runs before any client came: $(daemon_pids)"
ok "no daemon process before the first client"

# The kernel directory: the simulated module, a process of this check's. (As a unit of its own,
# its stop could hang for the stop timeout: on the legacy cgroup hierarchy a container's systemd
# may miss that the unit's last process, the simulator's mount watchdog, has gone.) The daemon
# is told of it by a drop-in, with the mount writable under ProtectSystem=strict.
mkdir -p "$kernel"
quelvark-simkernel "$kernel" --control="$simkernel_socket" >"$out/simkernel.log" 2>&1 &
simkernel_pid=$!
mkdir -p "$dropin_dir"
printf '[Service]\nEnvironment=QUELVARK_PROC=%s\nReadWritePaths=%s\n' "$kernel" "$kernel" \
    >"$dropin_dir/kernel.conf"
systemctl daemon-reload
tries=0
until [ -e "$kernel/status" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || { cat "$out/simkernel.log"; fail "the simulator never mounted $kernel"; }
    sleep 0.1
done
ok "quelvark-simkernel mounted at $kernel; drop-in QUELVARK_PROC=$kernel"

# A bare quelvarkctl, as root: the first connection starts the daemon.
reply=$(quelvarkctl ping) || fail "a bare quelvarkctl ping failed"
[ "$reply" = PONG ] || fail "quelvarkctl ping printed '$reply'"
[ "$(systemctl is-active quelvarkd.service)" = active ] || fail "the client did not start quelvarkd.service"
first_pid=$(main_pid)
[ "$(daemon_pids)" = "$first_pid" ] || fail "the daemon processes are '$(daemon_pids)', the service's $first_pid"
ok "bare quelvarkctl ping: PONG; quelvarkd.service started by the socket (pid $first_pid)"
status=$(quelvarkctl status) || fail "a bare quelvarkctl status failed"
echo "$status" | grep -qx '2 mira role=worker' || fail "quelvarkctl status printed: $status"
unit_log | grep -q "policy owner, admin group $admin_group\$" || { unit_log; fail "no owner policy in the log"; }
unit_log | grep -q "listening on $socket\$" || { unit_log; fail "the daemon does not listen on $socket"; }
ok "bare quelvarkctl status: the module's agents; the daemon logs the owner policy"

# An unprivileged user steers their own process: quelvarkctl run tags it and untags it at its end.
# shellcheck disable=SC2016 # the program writes its own pid
as "$user" quelvarkctl run mira -- sh -c 'echo $$ >"$0"' /tmp/qv-user-pid >"$out/run.log" 2>&1 ||
    { cat "$out/run.log"; fail "quelvarkctl run, as $user, failed"; }
run_pid=$(cat /tmp/qv-user-pid)
unit_log | grep -q "tagged pid $run_pid -> agent 2 (mira)\$" || { unit_log; fail "$user's process $run_pid was not tagged"; }
unit_log | grep -q "untagged pid $run_pid\$" || { unit_log; fail "$user's process $run_pid was not untagged"; }
simkernel JOURNAL | grep -q "tag \"$run_pid 2\" -> ok" || fail "the module got no tag of $run_pid"
ok "$user (uid $(id -u "$user")): quelvarkctl run mira -- true tagged and untagged their own process $run_pid"

# A program on the library: quelvark(3)'s example, run by the same user, tags and untags itself
# through the installed libquelvark.so.0 and prints the module's agents as the page says.
library=$(ldd "$example/example" | awk '$1 == "libquelvark.so.0" { print $3 }')
[ -n "$library" ] && dpkg -S "$(readlink -f "$library")" | grep -q '^libquelvark0:' ||
    { ldd "$example/example"; fail "the example does not load libquelvark0's library"; }
as "$user" "$example/example" >"$out/example.out" 2>&1 || { cat "$out/example.out"; fail "quelvark(3)'s example failed as $user"; }
if ! cmp -s "$example/expected" "$out/example.out"; then
    diff -u "$example/expected" "$out/example.out" || true
    fail "quelvark(3)'s example does not print what the page says"
fi
[ "$(unit_log | grep -c "tagged pid [0-9]* -> agent 2 (mira)\$")" = 2 ] || { unit_log; fail "the example's process was not tagged"; }
ok "$user: quelvark(3)'s example on $library tagged and untagged itself and listed the agents"

# The owner policy: no MODE and no other user's process for an unprivileged user.
setpriv --reuid="$other" --regid="$other" --init-groups -- sleep 300 &
other_pid=$!
status=0
as "$user" quelvarkctl mode gaming >"$out/refused.log" 2>&1 || status=$?
[ "$status" = 1 ] && grep -q 'permission denied' "$out/refused.log" ||
    { cat "$out/refused.log"; fail "MODE as $user was not refused (status $status)"; }
status=0
as "$user" quelvarkctl tag "$other_pid" mira >"$out/refused.log" 2>&1 || status=$?
[ "$status" = 1 ] && grep -q 'permission denied' "$out/refused.log" ||
    { cat "$out/refused.log"; fail "TAG of $other's process as $user was not refused (status $status)"; }
grep -qx 'mode phone' "$kernel/status" || fail "the refused MODE reached the module"
ok "$user is refused MODE and a TAG of $other's process $other_pid (ERR permission denied)"

# An administrator: a member of the group, as `usermod -aG quelvark USER` and a new login make one.
usermod -aG "$admin_group" "$admin"
as "$admin" quelvarkctl mode gaming >"$out/admin.log" 2>&1 || { cat "$out/admin.log"; fail "MODE as $admin failed"; }
grep -qx 'mode gaming' "$kernel/status" || fail "the administrator's MODE did not reach the module"
as "$admin" quelvarkctl tag "$other_pid" mira >"$out/admin.log" 2>&1 ||
    { cat "$out/admin.log"; fail "TAG of $other's process as $admin failed"; }
grep -q "^task $other_pid 2 " "$kernel/status" || fail "the administrator's TAG did not reach the module"
ok "$admin, in group $admin_group: MODE gaming and a TAG of $other's process"

# Split-brain: the module unloaded, a TAG queued, replayed once the module is back; then a
# write the module refuses.
simkernel UNLOAD >/dev/null
# A request only queued has an exit status of its own, 5, so that a script can tell it from done.
status=0
quelvarkctl tag "$other_pid" paintr >"$out/queued.log" 2>&1 || status=$?
[ "$status" = 5 ] || { cat "$out/queued.log"; fail "TAG in split-brain exited $status, not 5 (queued)"; }
grep -q 'queued' "$out/queued.log" || { cat "$out/queued.log"; fail "TAG in split-brain was not queued"; }
# What waits is open to every user, as STATUS is.
as "$user" quelvarkctl pending >"$out/pending.log" 2>&1 || { cat "$out/pending.log"; fail "pending as $user failed"; }
grep -q "TAG $other_pid paintr" "$out/pending.log" || { cat "$out/pending.log"; fail "pending does not list the queued TAG"; }
sed 's/^/    /' "$out/pending.log"
simkernel LOAD >/dev/null
wait_for_log "replayed: TAG $other_pid paintr"
as "$user" quelvarkctl pending --json >"$out/pending.log" 2>&1 || { cat "$out/pending.log"; fail "pending --json failed"; }
[ "$(cat "$out/pending.log")" = "[]" ] || { cat "$out/pending.log"; fail "pending lists actions after the replay"; }
simkernel 'FAIL tag EINVAL 1' >/dev/null
status=0
quelvarkctl tag "$other_pid" mira >"$out/refused.log" 2>&1 || status=$?
[ "$status" = 1 ] || { cat "$out/refused.log"; fail "a TAG the module refuses got status $status"; }
ok "split-brain: a TAG queued while the module was unloaded, listed by $user's quelvarkctl pending, replayed when it came back; a refused write"
kill "$other_pid"
wait "$other_pid" 2>/dev/null || true

# The journal: each line with its priority, the warnings apart from the routine.
journalctl -q -u quelvarkd.service -p warning --no-pager >"$out/journal-warning.txt" || true
echo "journalctl -p warning -u quelvarkd:"
sed 's/^/    /' "$out/journal-warning.txt"
for pattern in 'entering split-brain' "refused MODE gaming from uid $(id -u "$user")" 'kernel refused .*tag'; do
    grep -q -- "$pattern" "$out/journal-warning.txt" || fail "journalctl -p warning shows no '$pattern'"
done
if grep -E 'quelvarkd\[[0-9]+\]: (starting|listening on|resolved|tagged|untagged|mode ->|replayed|policy owner)' \
    "$out/journal-warning.txt"; then
    fail "journalctl -p warning shows routine lines"
fi
journalctl -q -u quelvarkd.service -t quelvarkd -p info..info -o cat --no-pager >"$out/journal-info.txt"
grep -q "listening on $socket" "$out/journal-info.txt" || fail "the routine lines are not at priority info"
if grep -E '^<[0-9]>' "$out/journal-info.txt"; then fail "the journal shows a priority prefix as text"; fi
# journald records the time and the name: the messages carry neither.
if grep -E '^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] quelvarkd: ' "$out/journal-info.txt"; then
    fail "the journal's messages repeat the daemon's time stamp and name"
fi
ok "the journal: split-brain and refusals at warning or above, routine lines at info, no time stamp of the daemon's"

# A restart keeps the socket: the same inode, and clients served before, during and after.
inode=$(stat -c %i "$socket")
: >"$out/restart-clients.log"
(
    i=0
    while [ "$i" -lt 30 ]; do
        quelvarkctl ping >/dev/null 2>&1 || echo "ping $i failed" >>"$out/restart-clients.log"
        i=$((i + 1))
        sleep 0.05
    done
) &
clients=$!
sleep 0.3
systemctl restart quelvarkd.service
wait "$clients"
second_pid=$(main_pid)
[ ! -s "$out/restart-clients.log" ] || { cat "$out/restart-clients.log"; fail "clients went unserved across the restart"; }
[ "$(stat -c %i "$socket")" = "$inode" ] || fail "the restart replaced the socket"
[ "$second_pid" != 0 ] && [ "$second_pid" != "$first_pid" ] || fail "the daemon was not restarted (pid $second_pid)"
[ "$(quelvarkctl ping)" = PONG ] || fail "no PONG after the restart"
ok "systemctl restart quelvarkd: pid $first_pid -> $second_pid, socket inode $inode kept, 30 pings across it served"

# Actions queued in split-brain outlive a restart of the service and an upgrade: the daemon keeps
# them in its runtime directory (/run/quelvark, RUNTIME_DIRECTORY), reads them back at start and
# replays them once the module is back, each once, to the process they named.
sleep 300 &
kept_pid=$!
simkernel UNLOAD >/dev/null
for request in "tag $kept_pid mira" "mode phone"; do
    # shellcheck disable=SC2086
    status=0
    quelvarkctl $request >"$out/queued.log" 2>&1 || status=$?
    [ "$status" = 5 ] && grep -q queued "$out/queued.log" ||
        { cat "$out/queued.log"; fail "$request in split-brain was not queued (status $status)"; }
done
systemctl restart quelvarkd.service
wait_for_log "shutting down (2 actions still queued, kept for the next start)"
wait_for_log "restored 2 of 2 queued actions"
quelvarkctl pending >"$out/pending.log" 2>&1 || { cat "$out/pending.log"; fail "pending after the restart failed"; }
grep -q "TAG $kept_pid mira" "$out/pending.log" && grep -q "MODE phone" "$out/pending.log" ||
    { cat "$out/pending.log"; fail "pending after the restart does not list the queued actions"; }
sed 's/^/    /' "$out/pending.log"
(cd "$debs" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall --no-install-recommends \
    -o DPkg::Lock::Timeout=60 "./$quelvark_deb") >"$out/reinstall.log" 2>&1 ||
    { cat "$out/reinstall.log"; fail "apt-get install --reinstall failed"; }
# Served once the new daemon listens, which it does after reading its queue back.
quelvarkctl pending >"$out/pending.log" 2>&1 || { cat "$out/pending.log"; fail "pending after the upgrade failed"; }
[ "$(unit_log | grep -c "restored 2 of 2 queued actions")" -ge 2 ] ||
    { unit_log; fail "the upgrade's restart did not restore the queued actions"; }
simkernel LOAD >/dev/null
wait_for_log "replayed: MODE phone"
[ "$(unit_log | grep -c "replayed: TAG $kept_pid mira")" = 1 ] || { unit_log; fail "the kept TAG was not replayed once"; }
[ "$(simkernel JOURNAL | grep -c "tag \"$kept_pid 2\" -> ok")" = 1 ] || fail "the module got no single tag of $kept_pid"
grep -qx 'mode phone' "$kernel/status" || fail "the kept MODE did not reach the module"
[ ! -e /run/quelvark/queue ] || fail "the state file outlived the replay of its actions"
kill "$kept_pid"
wait "$kept_pid" 2>/dev/null || true
ok "split-brain across systemctl restart and apt-get install --reinstall: TAG $kept_pid mira and MODE phone restored twice, replayed once each when the module came back"
unit_log | grep -E "kept for the next start|restored|replayed: (TAG $kept_pid|MODE phone)" | sed 's/^/    /'

# An upgrade keeps the socket: `apt-get install --reinstall` runs the maintainer scripts as an
# upgrade does, and they restart the service but not the socket unit, so the listening socket is
# the same file and a client that connects meanwhile waits in its backlog and is answered. A
# loop of pings runs through the whole reinstall; every one must get its PONG.
inode=$(stat -c %i "$socket")
socket_since=$(systemctl show -p ActiveEnterTimestampMonotonic --value quelvarkd.socket)
upgrade_pid=$(main_pid)
: >"$out/upgrade-clients.log"
rm -f "$out/upgrade-done"
(
    answered=0 unanswered=0
    until [ -e "$out/upgrade-done" ]; do
        if [ "$(quelvarkctl ping 2>>"$out/upgrade-clients.log")" = PONG ]; then
            answered=$((answered + 1))
        else
            unanswered=$((unanswered + 1))
        fi
    done
    echo "$answered $unanswered" >"$out/upgrade-pings"
) &
clients=$!
sleep 0.3
(cd "$debs" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall --no-install-recommends \
    -o DPkg::Lock::Timeout=60 "./$quelvark_deb") >"$out/reinstall.log" 2>&1 ||
    { touch "$out/upgrade-done"; cat "$out/reinstall.log"; fail "apt-get install --reinstall failed"; }
sleep 0.3
touch "$out/upgrade-done"
wait "$clients"
after_pid=$(main_pid)
read -r answered unanswered <"$out/upgrade-pings"
echo "    socket inode $inode -> $(stat -c %i "$socket" 2>/dev/null || echo none); pings during the reinstall: $answered answered, $unanswered unanswered"
if [ "$unanswered" != 0 ] || [ -s "$out/upgrade-clients.log" ]; then
    sort "$out/upgrade-clients.log" | uniq -c
    fail "$unanswered of $((answered + unanswered)) pings went unanswered across the reinstall"
fi
[ "$(stat -c %i "$socket")" = "$inode" ] || fail "the reinstall replaced the socket (inode $inode -> $(stat -c %i "$socket"))"
[ "$(systemctl show -p ActiveEnterTimestampMonotonic --value quelvarkd.socket)" = "$socket_since" ] ||
    fail "the reinstall restarted quelvarkd.socket"
[ "$after_pid" != 0 ] && [ "$after_pid" != "$upgrade_pid" ] || fail "the reinstall did not restart the daemon (pid $after_pid)"
ok "apt-get install --reinstall ./$quelvark_deb: socket inode $inode before and after, quelvarkd.socket not restarted, daemon pid $upgrade_pid -> $after_pid, all $answered pings during it answered"

# The watchdog: the unit's WatchdogSec=30s shortened to 3 s by a drop-in of this check's, so the
# stage takes seconds. The daemon, stopped with SIGSTOP, sends no keep-alive; systemd kills it
# and Restart= starts it anew on the same socket, and clients are served after it.
[ "$(systemctl show -p Type --value quelvarkd.service)" = notify ] || fail "quelvarkd.service is not Type=notify"
[ "$(systemctl show -p WatchdogUSec --value quelvarkd.service)" = 30s ] || fail "the unit's watchdog is not 30 s"
systemd-analyze security --no-pager quelvarkd.service >"$out/security.txt" 2>&1 || true
echo "systemd-analyze security quelvarkd.service (the exposed settings, then the rating):"
grep -E '^ *(✗|-) |Overall exposure' "$out/security.txt" | sed 's/^/    /'
grep -q 'Overall exposure level for quelvarkd.service' "$out/security.txt" || fail "systemd-analyze security gave no rating"
echo "    limits: $(systemctl show -p MemoryMax -p TasksMax quelvarkd.service | tr '\n' ' ')against" \
    "$(grep -E '^(VmHWM|Threads):' "/proc/$(main_pid)/status" | tr -s '\t\n' '  ')of the running daemon"
printf '[Service]\nWatchdogSec=3s\n' >"$dropin_dir/watchdog.conf"
systemctl daemon-reload
systemctl restart quelvarkd.service
[ "$(systemctl show -p WatchdogUSec --value quelvarkd.service)" = 3s ] || fail "the drop-in did not set WatchdogSec=3s"
[ "$(quelvarkctl ping)" = PONG ] || fail "no PONG after the restart with the short watchdog"
# Alive well past its watchdog: the loop's keep-alives come.
sleep 7
stopped_pid=$(main_pid)
[ "$(systemctl is-active quelvarkd.service)" = active ] && [ "$stopped_pid" != 0 ] ||
    fail "the daemon did not outlive two of its watchdog intervals: $(systemctl status quelvarkd.service | tail -n 5)"
restarts=$(systemctl show -p NRestarts --value quelvarkd.service)
watchdog_since=$(date +%s%N)
kill -STOP "$stopped_pid"
tries=0
until [ "$(main_pid)" != "$stopped_pid" ] && [ "$(main_pid)" != 0 ] &&
    [ "$(systemctl is-active quelvarkd.service)" = active ]; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || fail "the stopped daemon $stopped_pid was not restarted within 30 s"
    sleep 0.1
done
restarted_pid=$(main_pid)
restart_ms=$((($(date +%s%N) - watchdog_since) / 1000000))
journalctl -q -u quelvarkd.service --no-pager -o cat | grep -i 'watchdog timeout' | tail -n 1 >"$out/watchdog.log" || true
[ -s "$out/watchdog.log" ] || fail "systemd logged no watchdog timeout"
sed 's/^/    /' "$out/watchdog.log"
[ ! -d "/proc/$stopped_pid" ] || fail "the stopped daemon $stopped_pid still exists"
[ "$(quelvarkctl ping)" = PONG ] || fail "no PONG from the daemon the watchdog restarted"
status=$(quelvarkctl status) || fail "quelvarkctl status after the watchdog's restart failed"
echo "$status" | grep -qx '2 mira role=worker' || fail "quelvarkctl status after the watchdog's restart printed: $status"
ok "watchdog: pid $stopped_pid stopped with SIGSTOP, killed by the 3 s watchdog and restarted as pid $restarted_pid after ${restart_ms} ms (NRestarts $restarts -> $(systemctl show -p NRestarts --value quelvarkd.service)); ping and status served"
rm "$dropin_dir/watchdog.conf"
systemctl daemon-reload
systemctl restart quelvarkd.service
[ "$(quelvarkctl ping)" = PONG ] || fail "no PONG after the watchdog drop-in was removed"

# Stop: the daemon exits 0 and the socket stays with its unit (systemctl warns that the socket
# can start it again, which is the point).
systemctl stop quelvarkd.service 2>"$out/stop.log" || { cat "$out/stop.log"; fail "systemctl stop quelvarkd failed"; }
[ "$(systemctl show -p Result --value quelvarkd.service)" = success ] || fail "quelvarkd.service did not stop cleanly"
[ "$(systemctl show -p ExecMainStatus --value quelvarkd.service)" = 0 ] || fail "quelvarkd exited non-zero"
[ -z "$(daemon_pids)" ] || fail "a quelvarkd process outlived the stop"
[ -S "$socket" ] && [ "$(systemctl is-active quelvarkd.socket)" = active ] || fail "the stop took the socket"
ok "systemctl stop quelvarkd: exit status 0; quelvarkd.socket still listening"

# The autopkgtests of debian/tests, on the packages as installed, from the source tree, as root
# or as $user as each test asks.
sh /quelvark-check/source/tests/packaging/autopkgtest_run.sh /quelvark-check/source "$user" \
    >"$out/autopkgtest.log" 2>&1 || { cat "$out/autopkgtest.log"; fail "an autopkgtest failed"; }
sed 's/^/    /' "$out/autopkgtest.log"
ok "the autopkgtests of debian/tests/control: $(tail -n 1 "$out/autopkgtest.log")"

# Purge: the simulator goes first (its program is about to), with its mount and its watchdog.
kill -TERM "$simkernel_pid"
wait "$simkernel_pid" || fail "quelvark-simkernel exited non-zero on SIGTERM"
simkernel_pid=""
tries=0
while [ -n "$(processes_named quelvark-simker)" ] || grep -q " $kernel " /proc/self/mountinfo; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "the simulator's mount or watchdog outlived it"
    sleep 0.1
done
rmdir "$kernel"
packages="quelvark quelvark-simkernel libquelvark-dev libquelvark0 libquelvark-classify-dev libquelvark-classify0"
# shellcheck disable=SC2086 # the names
dpkg --purge $packages >"$out/purge.log" 2>&1 || { cat "$out/purge.log"; fail "dpkg --purge failed"; }
for package in $packages; do
    case "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)" in
    "" | not-installed) ;;
    *) fail "$package is still known to dpkg" ;;
    esac
done
[ "$(systemctl is-active quelvarkd.socket || true)" = inactive ] || fail "quelvarkd.socket still runs"
[ -z "$(systemctl list-unit-files --no-legend 'quelvarkd*')" ] || fail "quelvarkd's units are still there"
[ -z "$(daemon_pids)" ] || fail "a quelvarkd process outlived the purge"
[ ! -e "$socket" ] || fail "the purge left $socket"
[ ! -e /run/quelvark ] || fail "the purge left /run/quelvark"
getent group "$admin_group" >/dev/null || fail "the purge removed the system group $admin_group"
[ -f "$dropin_dir/kernel.conf" ] || fail "the purge removed the administrator's drop-in"
rm -r "$dropin_dir"
snapshot >"$out/paths-after"
if ! diff "$out/paths-before" "$out/paths-after" >"$out/paths.diff"; then
    cat "$out/paths.diff"
    fail "the purge left paths behind, or took some"
fi
ok "dpkg --purge: units, socket, /run/quelvark and every file gone; the group $admin_group and the drop-in kept"
