#!/bin/sh
# Prints the release of Debian's cloud kernel that the kernel module is built for and booted
# with (e.g. 6.1.0-61-cloud-amd64): the one that linux-image-cloud-amd64 installs, else, where
# only the headers are installed, the one that linux-headers-cloud-amd64 brings.
set -eu
for meta in linux-image-cloud-amd64 linux-headers-cloud-amd64; do
    depends=$(dpkg-query -W -f='${Depends}' "$meta" 2>/dev/null) || continue
    release=$(echo "$depends" | tr ',' '\n' | sed -n 's/^ *linux-\(image\|headers\)-\([^ ]*-cloud-amd64\).*/\2/p' | head -n 1)
    if [ -n "$release" ]; then
        echo "$release"
        exit 0
    fi
done
echo "kernel-release.sh: neither linux-image-cloud-amd64 nor linux-headers-cloud-amd64 is installed" >&2
exit 1
