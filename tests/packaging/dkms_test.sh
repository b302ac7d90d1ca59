#!/bin/sh
# quelvark-dkms as DKMS uses it: the package holds the module's source and dkms.conf under
# /usr/src/quelvark-VERSION, and `dkms add`, `dkms build` and `dkms remove` of that source work
# against the headers of Debian's cloud kernel (scripts/kernel-release.sh), the module built
# for that kernel. DKMS runs on a source tree and a module tree of its own under $TMPDIR: nothing
# is installed into /lib/modules and nothing is loaded. DKMS signs what it builds with its
# machine key, /var/lib/dkms/mok.key, which it makes the first time; a key made here is removed
# again.
# Needs root (DKMS refuses otherwise) and dkms; skips (status 77, saying why) without them.
# usage: dkms_test.sh DEB_DIR   (as `make deb` left it)
set -eu

deb_dir=$(cd "${1:?usage: dkms_test.sh DEB_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/packaging/test_support.sh
. "$root/tests/packaging/test_support.sh"
[ "$(id -u)" = 0 ] || skip "dkms needs root"
command -v dkms >/dev/null 2>&1 || skip "dkms is not installed (scripts/ensure-deps.sh deb installs it)"
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
release=$("$root/scripts/kernel-release.sh")
headers=/lib/modules/$release/build
[ -d "$headers" ] || fail "no headers at $headers (linux-headers-cloud-amd64)"
deb=$deb_dir/quelvark-dkms_${version}_all.deb
[ -f "$deb" ] || fail "no $deb (run make deb)"

work=$(mktemp -d "${TMPDIR:-/tmp}/quelvark-dkms.XXXXXX")
made_key=""
cleanup() {
    rm -rf "$work"
    [ -z "$made_key" ] || rm -f /var/lib/dkms/mok.key /var/lib/dkms/mok.pub
}
trap cleanup EXIT
[ -e /var/lib/dkms/mok.key ] || made_key=yes

dpkg-deb -x "$deb" "$work/root"
src=$work/root/usr/src/quelvark-$version
for file in dkms.conf Kbuild Makefile quelvark.c; do
    [ -f "$src/$file" ] || fail "quelvark-dkms does not hold /usr/src/quelvark-$version/$file"
done
grep -qx "PACKAGE_VERSION=\"$version\"" "$src/dkms.conf" || fail "dkms.conf does not name version $version"
echo "ok: quelvark-dkms holds the module's source and dkms.conf in /usr/src/quelvark-$version"

trees="--sourcetree $work/root/usr/src --dkmstree $work/tree"
mkdir "$work/tree"
# shellcheck disable=SC2086
dkms add -m quelvark -v "$version" $trees || fail "dkms add failed"
echo "== dkms build -m quelvark -v $version -k $release"
# shellcheck disable=SC2086
dkms build -m quelvark -v "$version" -k "$release" --kernelsourcedir "$headers" $trees ||
    fail "dkms build failed: $(cat "$work/tree/quelvark/$version/build/make.log" 2>/dev/null)"
# shellcheck disable=SC2086
dkms status -m quelvark $trees
ko=$work/tree/quelvark/$version/$release/$(uname -m)/module/quelvark.ko
[ -f "$ko" ] || fail "dkms build left no $ko"
vermagic=$(modinfo -F vermagic "$ko")
case "$vermagic" in
"$release "*) echo "ok: dkms built quelvark.ko for $release ($vermagic)" ;;
*) fail "quelvark.ko is built for '$vermagic', not $release" ;;
esac
[ "$(modinfo -F license "$ko")" = "Dual MIT/GPL" ] || fail "quelvark.ko's license is not Dual MIT/GPL"
# shellcheck disable=SC2086
dkms remove -m quelvark -v "$version" --all $trees || fail "dkms remove failed"
# shellcheck disable=SC2086
[ -z "$(dkms status -m quelvark $trees)" ] || fail "dkms still lists quelvark after remove"
echo "ok: dkms add, build and remove of quelvark $version against $release"
