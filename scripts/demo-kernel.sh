#!/bin/sh
# Lays out a kernel directory of ordinary files for running the daemon without the module:
# a status listing three agents and the three control files it writes.
set -eu
dir=${1:?usage: demo-kernel.sh DIR}
mkdir -p "$dir"
printf '1 brood-00 role=sched\n2 mira role=worker\n3 paintr role=render\n' >"$dir/status"
for f in tag untag mode; do
    [ -e "$dir/$f" ] || : >"$dir/$f"
done
