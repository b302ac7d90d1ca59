#!/usr/bin/env bash
# make test-kernel: the kernel module and the daemon on a booted Linux. Boots Debian's own cloud
# kernel under qemu-system-x86_64 (KVM where /dev/kvm works, else software emulation) with an
# initramfs made here: busybox, the module, the daemon, quelvarkctl, libquelvark, quelvark(3)'s
# example and, when the build has it, the kernel contract test program, each with the shared
# libraries it needs. The guest boots with slab_nomerge, so that the module's test can count the
# kernel's struct pids in a slab cache of their own. Its /init (tests/kernel/init) runs the
# module's own tests, the daemon's on the module and the contract tests, each printing "QV pass
# NAME" or "QV fail NAME: WHY"; this script counts them and ends with "N passed, N failed",
# failing when any failed or the guest did not finish in time. Nothing is loaded into the
# host's kernel.
# Usage: test-kernel.sh BUILD_DIR MODULE.ko   (TEST_KERNEL_TIMEOUT=SECONDS, default 170)
set -euo pipefail
build=$(realpath "$1")
module=$(realpath "$2")
source_dir=$(realpath "$(dirname "$0")/..")
timeout_seconds=${TEST_KERNEL_TIMEOUT:-170}
release=${KERNEL_RELEASE:-$("$source_dir/scripts/kernel-release.sh")}
kernel=/boot/vmlinuz-$release
start=$EPOCHREALTIME

[ -r "$kernel" ] || {
    echo "test-kernel: $kernel cannot be read (install linux-image-cloud-amd64)" >&2
    exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/quelvark-test-kernel.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,etc,lib64,lib/modules,lib/x86_64-linux-gnu,tests,proc,sys,dev,tmp}
ln -s bin "$root/sbin"
mkdir -p "$root/usr"
ln -s ../bin "$root/usr/bin"
ln -s ../bin "$root/usr/sbin"
ln -s ../lib "$root/usr/lib"

# busybox and its applets.
cp /bin/busybox "$root/bin/"
for applet in $(/bin/busybox --list); do
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

# add_program PATH NAME: the program as /bin/NAME, with every library ldd lists for it; the
# dynamic loader at its own path, the others where the loader looks first.
add_program() {
    cp "$1" "$root/bin/$2"
    ldd "$1" | while read -r first second third _; do
        case "$first" in
        linux-vdso.so.*) ;;
        /*) cp -nL "$first" "$root$first" ;;
        *) [ "$second" = "=>" ] && [ -e "$third" ] && cp -nL "$third" "$root/lib/x86_64-linux-gnu/$first" ;;
        esac
    done
}
add_program "$build/quelvarkd" quelvarkd
add_program "$build/tools/ctl/quelvarkctl" quelvarkctl

# quelvark(3)'s example, the README's one block of C, against the build's libquelvark.
mkdir -p "$work/include/quelvark"
cp "$source_dir/src/lib/quelvark.h" "$work/include/quelvark/"
awk '/^```c$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$source_dir/README.md" >"$work/example.c"
cc -std=c99 -Wall -Wextra -Werror -I"$work/include" -o "$work/quelvark-example" "$work/example.c" \
    -L"$build" -lquelvark -Wl,-rpath,"$build"
add_program "$work/quelvark-example" quelvark-example

cc -std=c99 -Wall -Wextra -Werror -O2 -pthread -o "$work/hold_threads" \
    "$source_dir/tests/kernel/hold_threads.c"
add_program "$work/hold_threads" hold_threads
mv "$root/bin/hold_threads" "$root/tests/"

contract=$build/tests/kernel_contract_test
if [ -x "$contract" ]; then
    add_program "$contract" kernel_contract_test
    mv "$root/bin/kernel_contract_test" "$root/tests/"
else
    echo "test-kernel: $contract is not built: the guest runs the module's and the daemon's tests only"
fi

cp "$module" "$root/lib/modules/quelvark.ko"
cp "$source_dir/tests/kernel/init" "$root/init"
cp "$source_dir/tests/kernel/module_test.sh" "$source_dir/tests/kernel/daemon_test.sh" "$root/tests/"
chmod 0755 "$root/init"
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/initrd.gz"

# KVM when the host offers it and a guest boots under it within 10 s (a second or two where it
# works; where KVM is itself nested it may take the guest and then fail on it); software
# emulation otherwise, which runs the whole guest in about 20 s. TEST_KERNEL_ACCEL=kvm or tcg
# chooses without trying.
accel=${TEST_KERNEL_ACCEL:-}
if [ -z "$accel" ]; then
    accel=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
        mkdir "$work/probe"
        printf '#!/bin/busybox sh\n/bin/busybox echo QV probe\n/bin/busybox poweroff -f\n' >"$work/probe/init"
        chmod 0755 "$work/probe/init"
        mkdir "$work/probe/bin"
        cp /bin/busybox "$work/probe/bin/"
        (cd "$work/probe" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/probe.gz"
        if timeout --foreground 10 qemu-system-x86_64 -accel kvm -cpu host -m 256 -kernel "$kernel" \
            -initrd "$work/probe.gz" -append "console=ttyS0 loglevel=3 panic=-1 rdinit=/init" \
            -nographic -no-reboot </dev/null 2>/dev/null | grep -q '^QV probe'; then
            accel=kvm
        else
            echo "test-kernel: /dev/kvm is there but a guest does not run under it: software emulation"
        fi
    fi
fi
cpu=max
[ "$accel" = kvm ] && cpu=host
echo "test-kernel: booting $kernel ($accel, initramfs $(du -k "$work/initrd.gz" | cut -f1) kB)"

boot_start=$EPOCHREALTIME
log=$work/console.log
: >"$log"
status=0
timeout --foreground "$timeout_seconds" qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -smp 2 \
    -m 1024 -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 loglevel=3 panic=-1 slab_nomerge rdinit=/init" \
    -nographic -no-reboot </dev/null 2>&1 |
    sed -u -e 's/\r//g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[A-Za-z]//g' |
    while IFS= read -r line; do
        case "$line" in
        "QV boot "*)
            echo "test-kernel: booted: /init started $(echo "$EPOCHREALTIME $boot_start" |
                awk '{printf "%.1f", $1 - $2}') s after qemu (kernel uptime ${line#QV boot } s)"
            ;;
        esac
        printf '%s\n' "$line"
        printf '%s\n' "$line" >>"$log"
    done || status=$?

passed=$(grep -c '^QV pass ' "$log" || true)
failed=$(grep -c '^QV fail ' "$log" || true)
skipped=$(grep -c '^QV skip ' "$log" || true)
echo "test-kernel: wall time $(echo "$EPOCHREALTIME $start" | awk '{printf "%.1f", $1 - $2}') s"
if ! grep -qx 'QV done' "$log"; then
    echo "test-kernel: the guest did not finish within $timeout_seconds s (qemu status $status)"
    failed=$((failed + 1))
fi
grep '^QV fail ' "$log" || true
[ "$skipped" = 0 ] || echo "test-kernel: $skipped skipped"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
