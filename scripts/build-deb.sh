#!/bin/sh
# make deb: the Debian packages of this tree, built with `dpkg-buildpackage -us -uc -b` in a
# clean copy of it under OUT_DIR (the files git tracks, and new ones it does not ignore), so
# that no build directory of the tree gets in and the packages land in OUT_DIR rather than in
# the tree's parent. Then lintian on them: any error fails, and so does any warning that
# debian/README.source does not list with its reason.
# usage: build-deb.sh OUT_DIR
set -eu

out=${1:?usage: build-deb.sh OUT_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
mkdir -p "$out"
out=$(cd "$out" && pwd)
src="$out/quelvark-$version"

echo "make deb: copying the tree to $src"
rm -rf "$src"
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # --ignore-failed-read: a tracked file deleted from the work tree is left out.
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf -) | tar -xf - -C "$src"
else
    tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./run -cf - . | tar -xf - -C "$src"
fi
rm -f "$out"/*_"$version"_*.deb "$out/quelvark_${version}_$arch.changes" \
    "$out/quelvark_${version}_$arch.buildinfo"

echo "make deb: dpkg-buildpackage -us -uc -b (quelvark $version, $arch)"
(cd "$src" && dpkg-buildpackage -us -uc -b)
rm -rf "$src"
echo "make deb: built in $out:"
ls -1 "$out"/*_"$version"_*.deb

changes="$out/quelvark_${version}_$arch.changes"
echo "make deb: lintian $changes"
status=0
lintian --fail-on none --tag-display-limit 0 "$changes" >"$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
if [ "$status" -ne 0 ]; then
    echo "make deb: lintian failed (status $status)" >&2
    exit 1
fi
if grep -q '^E: ' "$out/lintian.txt"; then
    echo "make deb: lintian reports errors" >&2
    exit 1
fi
# A warning line is "W: PACKAGE[ TYPE]: TAG [DETAILS]"; README.source names each tag it keeps.
unlisted=""
for tag in $(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' "$out/lintian.txt" | sort -u); do
    grep -q -- "$tag" "$root/debian/README.source" || unlisted="$unlisted $tag"
done
if [ -n "$unlisted" ]; then
    echo "make deb: lintian warnings not listed in debian/README.source:$unlisted" >&2
    exit 1
fi
echo "make deb: lintian: no error, and every warning listed in debian/README.source"
