#!/bin/sh
# The Debian packages as a system gets them. Installs quelvark and the two packages of the
# classifier and of libquelvark from DEB_DIR with apt-get, then checks: the socket unit enabled the
# Debian way and the service not; the system group quelvark made, and the service's access policy
# naming it; no test program among the installed files; the installed quelvarkd, started with the
# service's options on a kernel directory of plain files, reached by a bare `quelvarkctl ping` on
# the distribution's socket path, and by quelvark(3)'s example built with `pkg-config --cflags
# --libs quelvark`, which prints what the page says; a C program built with `pkg-config --cflags
# --libs quelvark-classify` that links and runs; and a purge that removes the packages' files and
# /run/quelvark and keeps an administrator's drop-in and the group, as Debian keeps system groups.
# The simulator's package is checked by its contents. Everything it installs, starts or makes is
# gone at the end, the group too when it made it. (tests/packaging/deb_boot_test.sh tries the
# packages under a booted systemd.)
#
# Needs root and apt-get; skips (status 77, saying why) without dpkg-dev, where systemd runs
# (the socket unit would take the socket) and where a quelvark package is already installed.
# usage: deb_test.sh DEB_DIR   (as `make deb` left it)
set -eu
LC_ALL=C
export LC_ALL

deb_dir=$(cd "${1:?usage: deb_test.sh DEB_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/packaging/test_support.sh
. "$root/tests/packaging/test_support.sh"
command -v dpkg-parsechangelog >/dev/null 2>&1 ||
    skip "dpkg-dev is not installed (scripts/ensure-deps.sh deb installs it)"
[ "$(id -u)" = 0 ] || skip "installing packages needs root"
command -v apt-get >/dev/null 2>&1 || skip "apt-get is not there"
[ ! -d /run/systemd/system ] ||
    skip "systemd runs here: the installed socket unit would take /run/quelvark/quelvark.sock"
packages="quelvark libquelvark-classify0 libquelvark-classify-dev libquelvark0 libquelvark-dev"
for package in $packages quelvark-simkernel; do
    case "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)" in
    "" | not-installed) ;;
    *) skip "$package is on this system already; the test would replace and purge it" ;;
    esac
done

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
socket=/run/quelvark/quelvark.sock
dropin_dir=/etc/systemd/system/quelvarkd.service.d
admin_group=quelvark
service_command="/usr/sbin/quelvarkd --policy=owner --admin-group=$admin_group"

work=$(mktemp -d /tmp/quelvark-deb.XXXXXX)
installed=""
made_run_dir=""
made_dropin=""
made_group=""
getent group "$admin_group" >/dev/null || made_group=1
cleanup() {
    end_quelvarkd
    if [ -n "$installed" ]; then
        # shellcheck disable=SC2086
        apt-get purge -y -q $packages >/dev/null 2>&1 || true
    fi
    if [ -n "$made_dropin" ]; then rm -rf "$dropin_dir"; fi
    if [ -n "$made_run_dir" ]; then rmdir /run/quelvark 2>/dev/null || true; fi
    if [ -n "$made_group" ] && getent group "$admin_group" >/dev/null; then
        groupdel "$admin_group" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

debs=""
for package in $packages quelvark-simkernel; do
    deb="$deb_dir/${package}_${version}_$arch.deb"
    [ -f "$deb" ] || fail "no $deb (run make deb)"
    debs="$debs $deb"
done
echo "ok: the packages of quelvark $version:$debs"

# The simulator's package: the program and its manual page.
dpkg-deb -c "$deb_dir/quelvark-simkernel_${version}_$arch.deb" | awk '{ print $6 }' >"$work/simkernel-files"
for file in ./usr/bin/quelvark-simkernel ./usr/share/man/man1/quelvark-simkernel.1.gz; do
    grep -qx "$file" "$work/simkernel-files" || fail "quelvark-simkernel does not hold $file"
done
echo "ok: quelvark-simkernel holds the simulator and its manual page"

echo "== apt-get install $packages"
installed=1
# shellcheck disable=SC2046 # one path a package
(cd "$deb_dir" && apt-get install -y -q $(for package in $packages; do echo "./${package}_${version}_$arch.deb"; done)) \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }

# Enabled the Debian way: deb-systemd-helper links the socket unit into sockets.target even
# where systemd does not run; the service is started by the socket and not enabled.
[ -L /etc/systemd/system/sockets.target.wants/quelvarkd.socket ] || fail "quelvarkd.socket is not enabled"
[ ! -e /etc/systemd/system/multi-user.target.wants/quelvarkd.service ] ||
    fail "quelvarkd.service is enabled; only its socket should be"
echo "ok: quelvarkd.socket enabled, quelvarkd.service left to it"

# The administrators' group, made by systemd-sysusers from the package's sysusers.d file, and
# the service's policy naming it.
group_entry=$(getent group "$admin_group") || fail "installing quelvark made no group $admin_group"
gid=$(echo "$group_entry" | cut -d: -f3)
[ "$gid" -lt 1000 ] || fail "the group $admin_group ($gid) is not a system group"
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/quelvarkd.service)
[ "$exec_start" = "$service_command" ] || fail "quelvarkd.service runs '$exec_start', want '$service_command'"
echo "ok: system group $admin_group ($gid); the service runs $exec_start"

# No test program: the only programs are the daemon and its client.
# shellcheck disable=SC2086
dpkg -L $packages | sort -u >"$work/files"
while read -r file; do
    if [ -f "$file" ] && [ -x "$file" ] && [ ! -L "$file" ]; then echo "$file"; fi
done <"$work/files" | grep -v '\.so\.' >"$work/programs" || true
printf '/usr/bin/quelvarkctl\n/usr/sbin/quelvarkd\n' >"$work/expected-programs"
cmp -s "$work/expected-programs" "$work/programs" ||
    { cat "$work/programs" >&2; fail "the installed programs are not exactly quelvarkd and quelvarkctl"; }
if grep -E 'test|fuzz|bench|soak|simkernel' "$work/files" >&2; then
    fail "a test tool is installed"
fi
echo "ok: dpkg -L lists $(wc -l <"$work/files") paths, no test program among them"
for completion in /usr/share/bash-completion/completions/quelvarkctl \
    /usr/share/zsh/vendor-completions/_quelvarkctl \
    /usr/share/fish/vendor_completions.d/quelvarkctl.fish; do
    grep -qx "$completion" "$work/files" || fail "quelvark does not ship $completion"
done
grep -qx /usr/lib/sysusers.d/quelvark.conf "$work/files" || fail "quelvark ships no sysusers.d file"

# The daemon as the service starts it, on plain files, at its built-in socket path; /run/quelvark
# is made by systemd for the service, and by hand here. As root, the client is an administrator.
if [ ! -d /run/quelvark ]; then
    mkdir -p /run/quelvark
    made_run_dir=1
fi
kernel="$work/kernel"
"$root/scripts/demo-kernel.sh" "$kernel"
# No --sock: the path waited on is the daemon's own default.
# shellcheck disable=SC2086 # the command's words
$service_command --proc="$kernel" 2>"$work/daemon.log" &
daemon_pid=$!
await_quelvarkd "$socket" "$work/daemon.log"
reply=$(quelvarkctl ping 2>"$work/ping.err") ||
    { cat "$work/ping.err" "$work/daemon.log" >&2; fail "quelvarkctl ping never got through"; }
[ "$reply" = PONG ] || fail "quelvarkctl ping printed '$reply'"
[ -S "$socket" ] || fail "the daemon's socket is not $socket"
quelvarkctl tag 812 mira >/dev/null || fail "quelvarkctl tag failed"
[ "$(cat "$kernel/tag")" = "812 2" ] || fail "the kernel's tag file holds '$(cat "$kernel/tag")'"

# libquelvark from its -dev package, as its users build against it: quelvark(3)'s example, on
# the distribution's socket path by default.
# shellcheck source=tests/packaging/manual_example.sh
. "$root/tests/packaging/manual_example.sh"
page=/usr/share/man/man3/quelvark.3.gz
[ -f "$page" ] || fail "no $page"
page_example "$page" 1 >"$work/example.c"
page_example "$page" 2 >"$work/example-output"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/example" "$work/example.c" $(pkg-config --cflags --libs quelvark) ||
    fail "quelvark(3)'s example does not build with pkg-config's flags"
ldd "$work/example" | grep -Eq "libquelvark\.so\.0 => (/usr)?/lib/$multiarch/libquelvark\.so\.0 " ||
    fail "quelvark(3)'s example does not load the installed shared library"
"$work/example" >"$work/output" || fail "quelvark(3)'s example failed"
cmp -s "$work/example-output" "$work/output" || {
    diff -u "$work/example-output" "$work/output" >&2 || true
    fail "quelvark(3)'s example does not print what the page says"
}
# And built by a project of its own with CMake: find_package(quelvark) and
# find_package(quelvark-classify) find the -dev packages' CMake packages.
# shellcheck source=tests/packaging/consumer.sh
. "$root/tests/packaging/consumer.sh"
build_consumer "$root" "$work" "$work/example.c" "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror" ||
    fail "the consumer project does not build against the installed CMake packages"
grep -q "^-- quelvark 0.1.0 from /usr/lib/$multiarch/cmake/quelvark\$" "$work/consumer-configure.log" ||
    fail "find_package(quelvark) did not find /usr/lib/$multiarch/cmake/quelvark"
"$work/consumer-build/example" >"$work/output" || fail "the example built with CMake failed"
cmp -s "$work/example-output" "$work/output" || fail "the example built with CMake does not print what the page says"
[ "$("$work/consumer-build/classify")" = "brood-00 gaming" ] ||
    fail "the classifier's program built with CMake printed the wrong suggestion"
echo "ok: the consumer project finds the CMake packages quelvark and quelvark-classify; its example runs"
stop_quelvarkd
[ ! -e "$socket" ] || fail "quelvarkd left $socket behind"
grep -q "quelvarkd: policy owner, admin group $admin_group\$" "$work/daemon.log" ||
    { cat "$work/daemon.log" >&2; fail "quelvarkd did not log the owner policy with group $admin_group"; }
echo "ok: the installed quelvarkd, under the owner policy, answers a bare quelvarkctl and quelvark(3)'s example on $socket"

# The classifier from the -dev package, as its users build against it.
pc="/usr/lib/$multiarch/pkgconfig/quelvark-classify.pc"
[ -f "$pc" ] || fail "no $pc"
[ "$(pkg-config --variable=prefix quelvark-classify)" = /usr ] || fail "the pkg-config prefix is not /usr"
# The consumer project's program, built here with pkg-config's flags instead.
# shellcheck disable=SC2046 # the flags are words
cc -Wall -Wextra -Werror -o "$work/classify" "$root/tests/packaging/consumer/classify.c" $(pkg-config --cflags --libs quelvark-classify) ||
    fail "a C program does not build with pkg-config's flags"
[ "$("$work/classify")" = "brood-00 gaming" ] || fail "the C program printed the wrong suggestion"
# (/lib is /usr/lib on a merged-/usr system, and the loader's cache may name either.)
ldd "$work/classify" | grep -Eq "libquelvark-classify\.so\.0 => (/usr)?/lib/$multiarch/libquelvark-classify\.so\.0 " ||
    fail "the C program does not load the installed shared library"
echo "ok: a C program built with pkg-config links the installed library and runs"

# Purge: the packages' files, the socket's enablement and /run/quelvark go, an administrator's
# drop-in and the system group stay.
if [ ! -e "$dropin_dir" ]; then
    mkdir -p "$dropin_dir"
    printf '[Service]\nEnvironment=QUELVARK_PROC=/tmp/kernel\n' >"$dropin_dir/local.conf"
    made_dropin=1
fi
# shellcheck disable=SC2086
apt-get purge -y -q $packages >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
installed=""
for package in $packages; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)" != installed ] ||
        fail "$package is still installed"
done
[ ! -e /usr/sbin/quelvarkd ] || fail "the purge left /usr/sbin/quelvarkd"
[ ! -L /etc/systemd/system/sockets.target.wants/quelvarkd.socket ] || fail "the purge left the socket enabled"
if [ -n "$made_dropin" ]; then
    [ -f "$dropin_dir/local.conf" ] || fail "the purge removed an administrator's drop-in"
fi
if [ -n "$made_run_dir" ]; then
    [ ! -e /run/quelvark ] || fail "the purge left /run/quelvark"
fi
getent group "$admin_group" >/dev/null || fail "the purge removed the system group $admin_group"
echo "ok: purged; the administrator's drop-in and the group $admin_group are still there"
