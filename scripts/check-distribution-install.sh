#!/bin/sh
# Installs as a distribution would and uses the result as its users would: `make install
# PREFIX=/usr SYSTEMD_UNIT_DIR=lib/systemd/system` of a build whose socket is
# /run/quelvark/quelvark.sock (as root, so that it runs ldconfig), the daemon started the
# way quelvarkd.service starts it (its ExecStart and Environment, its RuntimeDirectory made as
# systemd makes it), then once more with its socket handed over as quelvarkd.socket would hand
# it over; each time a bare `quelvarkctl status` and `quelvarkctl ping`, with no option and no
# QUELVARK_SOCK, must reach it. systemd-analyze verify checks both installed units. The
# loader's cache names the installed libquelvark.so.0, and quelvark(3)'s example builds with a
# bare `pkg-config --cflags --libs quelvark`, and by a project of its own with a bare
# find_package(quelvark) (tests/packaging/consumer), and runs. Then `make uninstall` leaves
# nothing of the install in /usr, and the loader's cache no longer names the library.
#
# Nothing of the machine changes: everything runs in a private mount namespace in which /usr
# and /etc lie under throw-away overlays and /run is an empty tmpfs; the daemon's kernel
# directory is a plain directory, given to it as a drop-in would (QUELVARK_PROC). Needs root and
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
mkdir -p "$work/upper" "$work/overlay-work" "$work/etc-upper" "$work/etc-work" "$work/kernel"
printf '1 brood-00 role=sched\n2 mira role=ui\n' >"$work/kernel/status"
: >"$work/kernel/tag"
: >"$work/kernel/untag"
: >"$work/kernel/mode"

# The part that runs inside the namespace.
cat >"$work/inside.sh" <<'INSIDE'
set -eu
work=$1 socket_path=$2 build_dir=$3
. tests/packaging/test_support.sh
# A check that fails still ends the daemon it started, by its pid.
trap end_quelvarkd EXIT
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/upper,workdir=$work/overlay-work" /usr
mount -t tmpfs -o mode=0755 tmpfs /run
# ldconfig, which the install runs, writes /etc/ld.so.cache: /etc too lies under an overlay.
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc

echo "== make install PREFIX=/usr SYSTEMD_UNIT_DIR=lib/systemd/system SOCKET_PATH=$socket_path"
make --no-print-directory install PREFIX=/usr SYSTEMD_UNIT_DIR=lib/systemd/system \
    SOCKET_PATH="$socket_path" INSTALL_DIR="$build_dir" >"$work/install.log" 2>&1 ||
    { tail -n 30 "$work/install.log"; exit 1; }
unit_dir=/usr/lib/systemd/system
service=$unit_dir/quelvarkd.service
socket_unit=$unit_dir/quelvarkd.socket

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

echo "== the daemon as quelvarkd.service starts it: $exec_start"
mkdir -m "$mode" "/run/$runtime_dir"
# shellcheck disable=SC2086
env -i $service_env QUELVARK_PROC="$work/kernel" $exec_start 2>"$work/service.log" &
daemon_pid=$!
await_quelvarkd "$socket_path" "$work/service.log"
check_clients "made by the daemon"
stop_quelvarkd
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
    daemon_pid=$!
    await_quelvarkd "$socket_path" "$work/socket.log"
    check_clients "handed over by the socket unit"
    stop_quelvarkd
    [ -S "$socket_path" ] || fail "the daemon removed the socket it was handed"
else
    echo "note: systemd-socket-activate is not installed; socket activation was not tried"
fi

# The library as programs find it after the install: the loader's cache (ldconfig, run by the
# install), a bare pkg-config and a bare find_package.
# (/lib is /usr/lib on a merged-/usr system, and the cache may name either.)
ldconfig -p | grep -Eq "libquelvark\.so\.0 .*=> (/usr)?/lib/.*/libquelvark\.so\.0\$" ||
    fail "the loader's cache does not name the installed libquelvark.so.0 (no ldconfig?)"
echo "ok: ldconfig -p names the installed libquelvark.so.0"
. tests/packaging/manual_example.sh
. tests/packaging/consumer.sh
page_example /usr/share/man/man3/quelvark.3 1 >"$work/example.c"
page_example /usr/share/man/man3/quelvark.3 2 >"$work/example-output"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/example" "$work/example.c" $(pkg-config --cflags --libs quelvark) ||
    fail "quelvark(3)'s example does not build with a bare pkg-config"
build_consumer . "$work" "$work/example.c" || fail "the consumer project does not find the installed quelvark"
mkdir -p -m "$mode" "/run/$runtime_dir"
# The socket the socket unit's stand-in left, so that the wait below waits for the daemon's own.
rm -f "$socket_path"
# (The kernel directory the page's example output is written for.)
scripts/demo-kernel.sh "$work/library-kernel"
# shellcheck disable=SC2086
env -i $service_env QUELVARK_PROC="$work/library-kernel" $exec_start 2>"$work/library.log" &
daemon_pid=$!
await_quelvarkd "$socket_path" "$work/library.log"
for example in "$work/example" "$work/consumer-build/example"; do
    env -i "$example" >"$work/output" || fail "$example failed"
    cmp -s "$work/example-output" "$work/output" || fail "$example does not print what quelvark(3) says"
done
stop_quelvarkd
echo "ok: quelvark(3)'s example, built with a bare pkg-config and with a bare find_package, runs"

echo "== make uninstall"
make --no-print-directory uninstall INSTALL_DIR="$build_dir" >"$work/uninstall.log" 2>&1 ||
    { tail -n 30 "$work/uninstall.log"; fail "make uninstall failed"; }
# What the overlay holds now is what the install and uninstall left in /usr: directories only
# (as the install made them, the project's own removed), and whiteouts of nothing.
left=$(cd "$work/upper" && find . ! -type d; find . -type d -name '*quelvark*')
[ -z "$left" ] || fail "make uninstall left in /usr: $left"
if ldconfig -p | grep -q libquelvark; then fail "the loader's cache still names libquelvark"; fi
echo "ok: make uninstall: $(grep -c '^-- Removing: ' "$work/uninstall.log") paths removed; nothing of the install left in /usr, nor in the loader's cache"
INSIDE

unshare --mount --propagation private sh "$work/inside.sh" "$work" "$SOCKET_PATH" "$build_dir"
echo "ok: the distribution install works with no option or environment"
