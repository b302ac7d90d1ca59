#!/bin/sh
# Installs as a distribution would and uses the result as its users would: `make install
# PREFIX=/usr` of a build whose socket is /run/quelvark/quelvark.sock, the daemon started the
# way quelvarkd.service starts it (its ExecStart and Environment, its RuntimeDirectory made as
# systemd makes it), then once more with its socket handed over as quelvarkd.socket would hand
# it over; each time a bare `quelvarkctl status` and `quelvarkctl ping`, with no option and no
# QUELVARK_SOCK, must reach it. systemd-analyze verify checks both installed units.
#
# Nothing of the machine changes: everything runs in a private mount namespace in which /usr
# lies under a throw-away overlay and /run is an empty tmpfs; the daemon's kernel directory is
# a plain directory, given to it as a drop-in would (QUELVARK_PROC). Needs root and
# unshare(1); run by `make check-install` and CI.
#
# usage: scripts/check-distribution-install.sh BUILD_DIR   (kept, so that a second run is quick)
set -eu
cd "$(dirname "$0")/.."
SOCKET_PATH=/run/quelvark/quelvark.sock
build_dir=$(mkdir -p "${1:?usage: $0 BUILD_DIR}" && cd "$1" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "check-install needs root (a private mount namespace over /usr and /run)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/quelvark-dist.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
mkdir -p "$work/upper" "$work/overlay-work" "$work/kernel"
printf '1 brood-00 role=sched\n2 mira role=ui\n' >"$work/kernel/status"
: >"$work/kernel/tag"
: >"$work/kernel/untag"
: >"$work/kernel/mode"

# The part that runs inside the namespace.
cat >"$work/inside.sh" <<'INSIDE'
set -eu
work=$1 socket_path=$2 build_dir=$3
# A check that fails still ends the daemon it started, by its pid.
started=""
trap 'for pid in $started; do kill "$pid" 2>/dev/null || true; done' EXIT
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/upper,workdir=$work/overlay-work" /usr
mount -t tmpfs -o mode=0755 tmpfs /run

echo "== make install PREFIX=/usr SOCKET_PATH=$socket_path"
make --no-print-directory install PREFIX=/usr SOCKET_PATH="$socket_path" \
    INSTALL_DIR="$build_dir" >"$work/install.log" 2>&1 ||
    { tail -n 30 "$work/install.log"; exit 1; }
unit_dir=/usr/lib/systemd/system
service=$unit_dir/quelvarkd.service
socket_unit=$unit_dir/quelvarkd.socket

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
setting() { # setting FILE KEY: the value of the file's one KEY= line
    sed -n "s/^$2=//p" "$1"
}

grep -qx "ListenStream=$socket_path" "$socket_unit" || fail "quelvarkd.socket does not listen on $socket_path"
if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify --man=no "$socket_unit" "$service" || fail "systemd-analyze verify"
    echo "ok: systemd-analyze verify accepts the installed quelvarkd.socket and quelvarkd.service"
else
    echo "note: systemd-analyze is not installed; the installed units were not verified"
fi

exec_start=$(setting "$service" ExecStart)
runtime_dir=$(setting "$service" RuntimeDirectory)
mode=$(setting "$service" RuntimeDirectoryMode)
[ -n "$runtime_dir" ] || fail "quelvarkd.service makes no RuntimeDirectory for $socket_path"
# The service's environment as systemd gives it, then the drop-in's kernel directory.
service_env=$(setting "$service" Environment | tr '\n' ' ')

client() { # a bare quelvarkctl: no option, no QUELVARK_SOCK
    env -i PATH=/usr/bin:/bin quelvarkctl "$@"
}
check_clients() {
    out=$(client status) || fail "a bare 'quelvarkctl status' failed: $out"
    printf '%s\n' "$out" | grep -q 'mira' || fail "quelvarkctl status printed: $out"
    client ping >/dev/null || fail "a bare 'quelvarkctl ping' failed"
    echo "ok: a bare quelvarkctl status and ping reach the daemon ($1)"
}
stop() { # stop PID: SIGTERM, then its status must be 0
    kill -TERM "$1"
    wait "$1" || fail "the daemon exited with status $? on SIGTERM"
    started=""
}

wait_for_socket() { # wait_for_socket LOG: up to 10 s, else LOG is shown
    tries=0
    until [ -S "$socket_path" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 500 ] || { cat "$1"; fail "no socket at $socket_path"; }
        sleep 0.02
    done
}

echo "== the daemon as quelvarkd.service starts it: $exec_start"
mkdir -m "$mode" "/run/$runtime_dir"
# shellcheck disable=SC2086
env -i $service_env QUELVARK_PROC="$work/kernel" $exec_start 2>"$work/service.log" &
daemon=$!
started=$daemon
wait_for_socket "$work/service.log"
check_clients "made by the daemon"
stop "$daemon"
[ ! -e "$socket_path" ] || fail "the daemon left its socket behind"

if command -v systemd-socket-activate >/dev/null 2>&1; then
    echo "== the daemon started on the first connection, as quelvarkd.socket starts it"
    # systemd-socket-activate gives the daemon only the variables named with --setenv.
    setenv=""
    for variable in $service_env QUELVARK_PROC="$work/kernel"; do
        setenv="$setenv --setenv=$variable"
    done
    # shellcheck disable=SC2086
    env -i systemd-socket-activate --listen="$socket_path" $setenv $exec_start \
        2>"$work/socket.log" &
    activated=$!
    started=$activated
    wait_for_socket "$work/socket.log"
    check_clients "handed over by the socket unit"
    stop "$activated"
    [ -S "$socket_path" ] || fail "the daemon removed the socket it was handed"
else
    echo "note: systemd-socket-activate is not installed; socket activation was not tried"
fi
INSIDE

unshare --mount --propagation private sh "$work/inside.sh" "$work" "$SOCKET_PATH" "$build_dir"
echo "ok: the distribution install works with no option or environment"
