#!/bin/sh
# Checks the generated systemd units with systemd-analyze: `verify` must accept the service and
# the socket unit together without a word about them, their manual pages included, and
# `security --offline` must rate the service's exposure at most MAX_EXPOSURE (tenths: 20 is
# 2.0), so that the hardening cannot quietly wear away.
#
# `verify` insists that ExecStart's program exists. The service names the daemon's installed
# path, so it is verified as a copy that differs only in ExecStart's program, the built daemon,
# with the build's options after it as they are.
#
# usage: systemd_unit_test.sh UNIT_DIR INSTALLED_COMMAND BUILT_DAEMON MAN_DIR
#   (UNIT_DIR holds the generated quelvarkd.service and quelvarkd.socket; INSTALLED_COMMAND is
#   the installed daemon's path and the options the build gives it; MAN_DIR holds the pages)
set -eu
LC_ALL=C
export LC_ALL
MAX_EXPOSURE=20

unit_dir=$1
installed_command=$2
built_daemon=$3
man_dir=$4
unit=$unit_dir/quelvarkd.service

# shellcheck source=tests/packaging/test_support.sh
. "$(dirname "$0")/test_support.sh"

command -v systemd-analyze >/dev/null 2>&1 ||
    skip "systemd-analyze is not installed, so quelvarkd.service was not verified" \
        "(on Debian it comes with the systemd package; scripts/ensure-deps.sh ci installs it)"
systemd-analyze --version | head -n 1

[ "$(grep -c '^ExecStart=' "$unit")" = 1 ] || fail "$unit has not exactly one ExecStart="
grep -qxF "ExecStart=$installed_command" "$unit" || fail "$unit does not start '$installed_command'"
# Every user may open the socket: the daemon must not start with the open policy by default.
grep -q '^ExecStart=[^ ]* \(.* \)\{0,1\}--policy=' "$unit" ||
    fail "$unit starts the daemon without --policy, so under the open policy"

work=$(mktemp -d /tmp/quelvark-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

awk -v daemon="$built_daemon" '/^ExecStart=/ { sub(/^ExecStart=[^ ]*/, "ExecStart=" daemon) } { print }' \
    "$unit" >"$work/quelvarkd.service"
cp "$unit_dir/quelvarkd.socket" "$work/"

# The Documentation= pages are looked up with man(1), here in a tree made of the sources.
man_option=--man=yes
if command -v man >/dev/null 2>&1; then
    mkdir -p "$work/man/man1" "$work/man/man8"
    cp "$man_dir/quelvarkd.8" "$work/man/man8/"
    cp "$man_dir/quelvarkctl.1" "$work/man/man1/"
    MANPATH="$work/man"
    export MANPATH
else
    echo "note: man(1) is not installed; the unit's Documentation= pages were not looked up"
    man_option=--man=no
fi

status=0
systemd-analyze verify "$man_option" "$work/quelvarkd.socket" "$work/quelvarkd.service" \
    >"$work/verify.log" 2>&1 || status=$?
# Lines about the units are findings; others are about this machine and only shown.
if [ "$status" -ne 0 ] || grep -q 'quelvarkd' "$work/verify.log"; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify rejects quelvarkd.socket or quelvarkd.service (status $status)"
fi
if [ -s "$work/verify.log" ]; then
    echo "note: systemd-analyze verify said, not about the unit:"
    sed 's/^/  /' "$work/verify.log"
fi
echo "ok: systemd-analyze verify accepts quelvarkd.socket and quelvarkd.service"

if ! systemd-analyze --help 2>/dev/null | grep -q -- '--offline'; then
    echo "note: this systemd-analyze cannot rate a unit file offline (systemd 250 or later" \
        "can); the exposure was not checked"
    exit 0
fi
status=0
systemd-analyze security --offline=yes --threshold="$MAX_EXPOSURE" "$man_option" \
    "$work/quelvarkd.service" >"$work/security.log" 2>&1 || status=$?
grep 'Overall exposure level' "$work/security.log" ||
    { cat "$work/security.log" >&2; fail "systemd-analyze security gave no rating"; }
if [ "$status" -ne 0 ]; then
    grep '✗' "$work/security.log" >&2 || true
    fail "the unit's exposure is above $MAX_EXPOSURE tenths (status $status)"
fi
echo "ok: exposure within $MAX_EXPOSURE tenths"
