#!/bin/sh
# Makes DIR a kernel directory of plain files for the benchmarks and the test that pins their
# system calls: a module with a full table of 16 agents ("mira" is the second) in `status`, and
# empty `tag`, `untag` and `mode`.
#   bench/kernel_directory.sh DIR
set -eu
kernel=${1:?usage: bench/kernel_directory.sh DIR}
mkdir -p "$kernel"
{
    echo "quelvark module status"
    echo "mode: phone"
    i=1
    for name in brood-00 mira paintr scout-03 relay-04 relay-05 relay-06 relay-07 relay-08 \
        relay-09 relay-10 relay-11 relay-12 relay-13 relay-14 warden; do
        echo "$i $name role=worker"
        i=$((i + 1))
    done
} >"$kernel/status"
: >"$kernel/tag"
: >"$kernel/untag"
: >"$kernel/mode"
