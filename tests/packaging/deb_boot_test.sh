#!/bin/sh
# The Debian packages under a real systemd. A minimal Debian of this machine's release
# (debootstrap --variant=minbase with systemd-sysv, dbus, the simulator's fuse3 and the
# autopkgtests' gcc, libc6-dev, make, pkg-config and cmake, from the
# mirror apt uses here) is booted with systemd-nspawn over a throw-away overlay, the packages
# bound in. A unit of the booted system, quelvark-boot-check.service, then runs
# deb_boot_inside.sh: the packages installed with apt, the socket unit listening and no daemon
# until a client comes, a bare quelvarkctl, an unprivileged user's own `quelvarkctl run` and
# quelvark(3)'s example (built here from the -dev package with pkg-config, run there on the
# installed libquelvark0), the access policy's refusals and its administrators' group, split-brain, the journal's priorities,
# a restart that keeps the socket, an upgrade (a reinstall of the package) that keeps it too with
# clients answered throughout, the watchdog (shortened to 3 s by a drop-in) ending a daemon
# stopped with SIGSTOP and restarting it, the autopkgtests of debian/tests run on the installed
# packages from the source tree (bound in read-only; tests/packaging/autopkgtest_run.sh), a stop
# and a purge that leaves only what Debian keeps. It powers the system off with its result,
# which is printed here with the time of each stage. The image holds what the autopkgtests
# depend on (a C compiler, make, pkg-config and cmake), so that nothing is fetched inside.
#
# The image is kept in CACHE_DIR (default /var/cache/quelvark/deb-boot) and made again when it
# is missing, incomplete or was made with other settings; the overlay keeps it unchanged.
# Needs root, debootstrap and systemd-nspawn (scripts/ensure-deps.sh deb-boot installs them);
# skips (status 77, saying why) without them or where systemd-nspawn cannot boot the image. The
# container, its mounts and the files made here are gone at the end, also on failure.
# usage: deb_boot_test.sh DEB_DIR [CACHE_DIR]   (DEB_DIR as `make deb` left it)
set -eu
LC_ALL=C
export LC_ALL
# Boot, checks and power-off take well under a minute; past this the container is stopped.
BOOT_TIMEOUT_S=600

stage_start=$(date +%s)
stage_done() { # the stage's line, with the seconds it took
    now=$(date +%s)
    echo "== $* ($((now - stage_start)) s)"
    stage_start=$now
}

deb_dir=$(cd "${1:?usage: deb_boot_test.sh DEB_DIR [CACHE_DIR]}" && pwd)
cache_dir=${2:-/var/cache/quelvark/deb-boot}
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/packaging/test_support.sh
. "$root/tests/packaging/test_support.sh"
[ "$(id -u)" = 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null 2>&1 ||
    skip "systemd-nspawn is not installed (scripts/ensure-deps.sh deb-boot installs systemd-container)"
command -v debootstrap >/dev/null 2>&1 ||
    skip "debootstrap is not installed (scripts/ensure-deps.sh deb-boot installs it)"
command -v dpkg-parsechangelog >/dev/null 2>&1 ||
    skip "dpkg-dev is not installed (scripts/ensure-deps.sh deb installs it)"

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
quelvark_deb=quelvark_${version}_$arch.deb
simkernel_deb=quelvark-simkernel_${version}_$arch.deb
library_deb=libquelvark0_${version}_$arch.deb
library_dev_deb=libquelvark-dev_${version}_$arch.deb
classify_deb=libquelvark-classify0_${version}_$arch.deb
classify_dev_deb=libquelvark-classify-dev_${version}_$arch.deb
for deb in "$quelvark_deb" "$simkernel_deb" "$library_deb" "$library_dev_deb" "$classify_deb" \
    "$classify_dev_deb"; do
    [ -f "$deb_dir/$deb" ] || fail "no $deb_dir/$deb (run make deb)"
done
# systemd-nspawn's --bind takes SOURCE:DEST.
case "$deb_dir$root" in *:*) fail "a path with ':' cannot be bound into the container: $deb_dir" ;; esac
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || fail "/etc/os-release names no release (VERSION_CODENAME)"

# The mirror apt uses for the release: the first deb source whose suites name it, in the
# deb822 files of sources.list.d, then in the one-line sources.list files.
apt_mirror() {
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk -v suite="$suite" '
            BEGIN { RS = ""; FS = "\n" }
            {
                types = uris = suites = ""; enabled = "yes"
                for (i = 1; i <= NF; i++) {
                    split($i, kv, ":[ \t]*")
                    value = substr($i, length(kv[1]) + 2); sub(/^[ \t]+/, "", value)
                    if (kv[1] == "Types") types = value
                    else if (kv[1] == "URIs") uris = value
                    else if (kv[1] == "Suites") suites = value
                    else if (kv[1] == "Enabled") enabled = value
                }
                if (enabled != "no" && (" " types " ") ~ / deb / && (" " suites " ") ~ (" " suite " ")) {
                    split(uris, uri, /[ \t]+/); print uri[1]; exit
                }
            }' "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -n "s/^deb[ \t]\+\(\[[^]]*\][ \t]\+\)\?\([^ \t]\+\)[ \t]\+${suite}[ \t].*/\2/p" "$file"
    done
}
mirror=$(apt_mirror | head -n 1)
[ -n "$mirror" ] || fail "apt has no deb source for $suite here; debootstrap needs a mirror"

# The image: what debootstrap is asked for names it, and a stamp written once it has finished
# and the image holds what the boot needs marks it complete.
includes=systemd-sysv,dbus,fuse3,gcc,libc6-dev,make,pkg-config,cmake
settings="debootstrap --variant=minbase --include=$includes --arch=$arch $suite"
image=$cache_dir/$suite-$arch
stamp=$image.stamp
mkdir -p "$cache_dir"
# One run at a time uses the cache (the lock goes with this shell).
exec 9>"$cache_dir/lock"
flock 9

work=$(mktemp -d /tmp/quelvark-boot.XXXXXX)
nspawn_pid=""
stop_container() { # SIGTERM powers the container off; if it will not go, its init is killed
    kill -TERM "$nspawn_pid" 2>/dev/null || return 0
    tries=0
    while kill -0 "$nspawn_pid" 2>/dev/null && [ "$tries" -lt 300 ]; do
        tries=$((tries + 1))
        sleep 0.1
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
        # The container's pid 1 is systemd-nspawn's child; its end ends every process in it.
        for stat in /proc/[0-9]*/stat; do
            read -r pid _ _ parent _ <"$stat" 2>/dev/null || continue
            if [ "$parent" = "$nspawn_pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
        done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
}
cleanup() {
    if [ -n "$nspawn_pid" ]; then stop_container; fi
    rm -rf "$work" "$image.new"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

image_complete() {
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$settings" ] && [ -x "$image/lib/systemd/systemd" ] &&
        [ -x "$image/usr/bin/apt-get" ] && [ -x "$image/usr/bin/fusermount3" ] &&
        [ -x "$image/usr/bin/perl" ] && [ -x "$image/usr/bin/setpriv" ] &&
        [ -x "$image/usr/bin/cc" ] && [ -x "$image/usr/bin/cmake" ] && [ -x "$image/usr/bin/pkg-config" ]
}
if image_complete; then
    stage_done "image: $image, cached ($settings)"
else
    echo "== image: $settings $image $mirror (a few minutes; kept for the next run)"
    rm -rf "$image" "$image.new" "$stamp"
    debootstrap --variant=minbase --include="$includes" --arch="$arch" "$suite" "$image.new" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
    mv "$image.new" "$image"
    echo "$settings" >"$stamp"
    image_complete || fail "the image made by debootstrap lacks what the boot needs"
    stage_done "image: made by debootstrap"
fi

# quelvark(3)'s example, built as its users build it but against the packages' own files: the
# header, .pc and library of the -dev and runtime packages unpacked under a sysroot that
# pkg-config prefixes to its paths. Inside, it loads the installed libquelvark.so.0.
# shellcheck source=tests/packaging/manual_example.sh
. "$root/tests/packaging/manual_example.sh"
sysroot=$work/sysroot
for deb in "$library_deb" "$library_dev_deb"; do dpkg-deb -x "$deb_dir/$deb" "$sysroot"; done
mkdir -m 0755 "$work/example"
page_example "$sysroot/usr/share/man/man3/quelvark.3.gz" 1 >"$work/example/example.c"
page_example "$sysroot/usr/share/man/man3/quelvark.3.gz" 2 >"$work/example/expected"
flags=$(PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$sysroot/usr/lib/$multiarch/pkgconfig \
    pkg-config --cflags --libs quelvark) || fail "pkg-config finds no quelvark in $library_dev_deb"
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/example/example" "$work/example/example.c" $flags ||
    fail "quelvark(3)'s example does not build against $library_dev_deb"
chmod 0644 "$work/example/example.c" "$work/example/expected"
stage_done "quelvark(3)'s example built with pkg-config --cflags --libs quelvark ($flags)"

# The check's unit, wanted by the boot's default target (systemd.wants= on the container's
# command line); it powers the system off whether the checks pass or fail. apt's timers are
# masked so that nothing else takes dpkg's lock meanwhile.
mkdir -p "$work/out"
cat >"$work/quelvark-boot-check.service" <<EOF
[Unit]
Description=quelvark's packages tried in the booted system
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
ExecStart=/bin/sh /quelvark-check/inside.sh $quelvark_deb $simkernel_deb $library_deb $library_dev_deb $classify_deb $classify_dev_deb
StandardOutput=append:/quelvark-check/out/log
StandardError=inherit
TimeoutStartSec=300
EOF

echo "== booting $image in systemd-nspawn (volatile overlay) with quelvark-boot-check.service"
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=0 systemd-nspawn --quiet --register=no --keep-unit \
    --volatile=overlay --private-network --directory="$image" --machine="quelvark-check-$$" \
    --bind=/dev/fuse \
    --bind-ro="$deb_dir:/quelvark-check/debs" \
    --bind-ro="$root/tests/packaging/deb_boot_inside.sh:/quelvark-check/inside.sh" \
    --bind-ro="$root:/quelvark-check/source" \
    --bind-ro="$work/example:/quelvark-check/example" \
    --bind-ro="$work/quelvark-boot-check.service:/etc/systemd/system/quelvark-boot-check.service" \
    --bind="$work/out:/quelvark-check/out" \
    --boot -- systemd.wants=quelvark-boot-check.service \
    systemd.mask=apt-daily.timer systemd.mask=apt-daily-upgrade.timer \
    </dev/null >"$work/console.log" 2>&1 9>&- &
nspawn_pid=$!
waited=0
while kill -0 "$nspawn_pid" 2>/dev/null && [ "$waited" -lt "$BOOT_TIMEOUT_S" ]; do
    sleep 1
    waited=$((waited + 1))
done
if kill -0 "$nspawn_pid" 2>/dev/null; then
    stop_container
    nspawn_pid=""
    tail -n 40 "$work/console.log" >&2
    [ ! -f "$work/out/log" ] || cat "$work/out/log" >&2
    fail "the container did not power off within $BOOT_TIMEOUT_S s"
fi
nspawn_status=0
wait "$nspawn_pid" || nspawn_status=$?
nspawn_pid=""

if [ ! -f "$work/out/status" ]; then
    # systemd never came up: this machine cannot boot a container. Otherwise the check failed.
    if ! grep -q '^Welcome to ' "$work/console.log"; then
        skip "systemd-nspawn cannot boot here (status $nspawn_status): $(tail -n 3 "$work/console.log" | tr '\n' ' ')"
    fi
    tail -n 60 "$work/console.log" >&2
    [ ! -f "$work/out/log" ] || cat "$work/out/log" >&2
    fail "quelvark-boot-check.service did not finish in the booted system"
fi
cat "$work/out/log"
status=$(cat "$work/out/status")
if [ "$status" != 0 ]; then
    echo "(the boot's console, last lines:)" >&2
    tail -n 30 "$work/console.log" >&2
    fail "the checks in the booted system failed (status $status)"
fi
stage_done "booted, checked and powered off"
echo "ok: the packages work under a booted systemd ($suite, systemd-nspawn)"
