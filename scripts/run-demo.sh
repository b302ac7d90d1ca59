#!/bin/sh
# make run: quelvarkd in the foreground on the simulated kernel module, mounted at run/kernel
# with its control socket at run/simkernel.sock. Where FUSE cannot be mounted, says so and
# falls back to a plain demo directory of ordinary files. Ctrl-C (or SIGTERM) stops the daemon,
# then the simulator (which unmounts), and removes what this script made. It ends only the
# processes it started, by their pids.
set -u

build=${1:-build}
run=run
kernel=$run/kernel
control=$run/simkernel.sock
sock=$run/quelvark.sock
simkernel=$build/tools/simkernel/quelvark-simkernel
demo_files="status tag untag mode"

sim_pid=""
daemon_pid=""
made_run=""
plain=""

is_mounted() { # is_mounted DIR
    path=$(cd "$1" 2>/dev/null && pwd -P) || return 1
    awk -v p="$path" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo
}

fuse_usable() {
    [ -c /dev/fuse ] && [ -r /dev/fuse ] && [ -w /dev/fuse ] && command -v fusermount3 >/dev/null
}

stop_pid() { # stop_pid PID: SIGTERM to a process this script started, then wait for it
    kill -TERM "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

cleanup() {
    trap - INT TERM HUP
    [ -n "$daemon_pid" ] && stop_pid "$daemon_pid"
    [ -n "$sim_pid" ] && stop_pid "$sim_pid"
    daemon_pid=""
    sim_pid=""
    if [ -n "$plain" ]; then
        for f in $demo_files; do rm -f "$kernel/$f"; done
    fi
    rm -f "$control"
    rmdir "$kernel" 2>/dev/null
    [ -n "$made_run" ] && rmdir "$run" 2>/dev/null
    echo "make run: stopped; removed what it made"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

[ -d "$run" ] || made_run=1
if is_mounted "$kernel"; then
    echo "make run: $kernel is mounted already (another make run?); stop that one first" >&2
    exit 1
fi
mkdir -p "$kernel"
# Files left by an older demo would only hide under the mount.
for f in $demo_files; do [ -f "$kernel/$f" ] && rm -f "$kernel/$f"; done

if ! fuse_usable; then
    echo "make run: FUSE cannot be used here (no usable /dev/fuse or no fusermount3);"
    echo "          falling back to a plain demo directory of ordinary files"
    plain=1
else
    "$simkernel" "$kernel" --control="$control" &
    sim_pid=$!
    tries=0
    until [ -S "$control" ]; do
        if ! kill -0 "$sim_pid" 2>/dev/null; then
            wait "$sim_pid"
            status=$?
            sim_pid=""
            if [ "$status" -ne 3 ]; then
                echo "make run: the simulator failed (status $status)" >&2
                cleanup
                exit 1
            fi
            echo "make run: FUSE cannot be mounted here; falling back to a plain demo directory"
            plain=1
            break
        fi
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "make run: the simulator did not come up" >&2
            cleanup
            exit 1
        fi
        sleep 0.1
    done
fi

if [ -n "$plain" ]; then
    scripts/demo-kernel.sh "$kernel"
    cat <<EOF
quelvarkd: socket $sock, kernel directory $kernel (plain files)
talk to it from another terminal, e.g.:
  echo PING | socat -t 5 - UNIX-CONNECT:$sock
  echo 'TAG 812 mira' | socat -t 5 - UNIX-CONNECT:$sock     # $kernel/tag then holds "812 2"
  socat READLINE UNIX-CONNECT:$sock
stop it with Ctrl-C
EOF
else
    cat <<EOF
quelvarkd on the simulated kernel module mounted at $kernel
  the daemon:              $sock
  the simulator's control: $control   (HELP lists its requests)
from another terminal, e.g.:
  echo 'TAG 812 mira' | socat -t 5 - UNIX-CONNECT:$sock
  echo STATUS | socat -t 5 - UNIX-CONNECT:$sock
  echo JOURNAL | socat - UNIX-CONNECT:$control     # what the module received
  echo UNLOAD | socat - UNIX-CONNECT:$control      # the daemon enters split-brain, queues
  echo PENDING | socat -t 5 - UNIX-CONNECT:$sock      # what the daemon has queued, oldest first
  echo LOAD | socat - UNIX-CONNECT:$control        # replayed on the daemon's next idle tick
  socat READLINE UNIX-CONNECT:$sock
stop it with Ctrl-C
EOF
fi

"$build/quelvarkd" --proc="$kernel" --sock="$sock" &
daemon_pid=$!
wait "$daemon_pid"
status=$?
# Here only when the daemon ended by itself; a signal to this script runs its trap.
daemon_pid=""
cleanup
exit "$status"
