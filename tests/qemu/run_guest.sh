#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The kernel boot test: boots Debian's kernel in a QEMU machine of the given
# chipset model from an initramfs made here, holding busybox, the static
# korvfw of each backend and korvfw-config-probe. Inside the guest:
#   - both backends read exactly the configuration bytes the kernel shows in
#     /sys/bus/pci/devices/*/config, with dword and byte accesses;
#   - the raw-ports build gets ports 0xCF8 to 0xCFF from the kernel;
#   - `korvfw /D` of each backend finds no controller and aborts with -6;
#   - an empty-bus discovery through each backend is timed, and through a bus
#     that reaches no hardware, for the cost of the scan itself;
#   - once kernel lockdown is raised, both builds refuse to run and the kernel
#     refuses the ports.
# The guest reports over its serial console in lines starting "KORVFW-QEMU ",
# which this script checks. korvfw only ever runs inside the guest.
#
#   run_guest.sh pc|q35 GUEST_DIR SOURCE_DIR
# GUEST_DIR holds korvfw-sysfs-static, korvfw-raw-static, korvfw-config-probe.
# Exits 0 when every check passed, 1 when one failed, 77 (skipped) with one
# line saying why when the test cannot run here. KORVFW_QEMU_TIMEOUT (seconds,
# default 200) bounds the boot; KORVFW_QEMU_ACCEL forces kvm or tcg.
set -euo pipefail

machine=$1
guest_dir=$2
source_dir=$3
timeout_s=${KORVFW_QEMU_TIMEOUT:-200}
discovery_runs=11

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED ($machine): $*"
    exit 1
}

[ "$(uname -m)" = x86_64 ] || skip "the kernel boot test needs an x86-64 host"
qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed (qemu-system-x86)"
busybox=""
for candidate in /bin/busybox /usr/bin/busybox; do
    # busybox-static: the initramfs has no shared libraries.
    if [ -x "$candidate" ] && ! ldd "$candidate" >/dev/null 2>&1; then
        busybox=$candidate
        break
    fi
done
[ -n "$busybox" ] || skip "no statically linked busybox (busybox-static)"
kernel=$("$source_dir/scripts/kernel-image" --cached 2>&1) ||
    skip "$kernel"

work=$(mktemp -d "${TMPDIR:-/tmp}/korvfw-qemu-$machine.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The initramfs.
root=$work/root
mkdir -p "$root"/{bin,proc,sys,run,tmp,dev}
cp "$busybox" "$root/bin/busybox"
for program in korvfw-sysfs-static korvfw-raw-static korvfw-config-probe; do
    [ -x "$guest_dir/$program" ] || fail "$guest_dir/$program is not built"
    if command -v strip >/dev/null; then
        strip -o "$root/bin/$program" "$guest_dir/$program"
    else
        cp "$guest_dir/$program" "$root/bin/$program"
    fi
done
mv "$root/bin/korvfw-sysfs-static" "$root/bin/korvfw-sysfs"
mv "$root/bin/korvfw-raw-static" "$root/bin/korvfw-raw"

cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t securityfs securityfs /sys/kernel/security
mount -t devtmpfs devtmpfs /dev
# korvfw's run lock lives in /run, a root-only folder.
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs tmpfs /tmp
echo "KORVFW-QEMU begin"
echo "KORVFW-QEMU lockdown \$(cat /sys/kernel/security/lockdown)"
echo "KORVFW-QEMU functions \$(ls /sys/bus/pci/devices | tr '\n' ' ')"
korvfw-config-probe compare sysfs
korvfw-config-probe compare raw
cd /tmp
for backend in sysfs raw; do
    korvfw-\$backend /D >/tmp/out 2>/tmp/err
    echo "KORVFW-QEMU run \$backend exit=\$?"
    echo "KORVFW-QEMU stdout \$backend \$(od -An -tx1 -v /tmp/out | tr -d ' \n')"
    echo "KORVFW-QEMU stderr \$backend \$(od -An -tx1 -v /tmp/err | tr -d ' \n')"
done
korvfw-config-probe time $discovery_runs
# Kernel lockdown, raised now: both builds must refuse to run, and the kernel
# must refuse the ports, as the run guard expects.
echo integrity >/sys/kernel/security/lockdown
echo "KORVFW-QEMU lockdown \$(cat /sys/kernel/security/lockdown)"
for backend in sysfs raw; do
    korvfw-\$backend /D >/tmp/out 2>&1
    echo "KORVFW-QEMU locked run \$backend exit=\$?"
    echo "KORVFW-QEMU locked output \$backend \$(od -An -tx1 -v /tmp/out | tr -d ' \n')"
done
korvfw-config-probe compare raw
echo "KORVFW-QEMU end"
poweroff -f
EOF
chmod +x "$root/init"
# Left uncompressed: the kernel unpacks it faster than gzip packs it.
(cd "$root" && find . | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) >"$work/initramfs"

# KVM where the processor offers virtualisation to this machine, else TCG.
accel=${KORVFW_QEMU_ACCEL:-}
if [ -z "$accel" ]; then
    accel=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then
        accel=kvm
    fi
fi

# A bridge with a function behind it, so that a bus other than 0 is read too.
# No network card: its boot ROM would only slow the boot down.
case "$machine" in
    pc) devices=(-device pci-bridge,id=bridge1,chassis_nr=1,addr=0x5
                 -device virtio-rng-pci,bus=bridge1,addr=0x3) ;;
    q35) devices=(-device pcie-root-port,id=port1,chassis=1,addr=0x5
                  -device virtio-rng-pci,bus=port1) ;;
    *) fail "unknown machine model $machine (pc or q35)" ;;
esac

console=$work/console.log
start=$(date +%s.%N)
status=0
timeout -k 5 "$timeout_s" "$qemu" -machine "$machine" -accel "$accel" -m 256 -smp 1 \
    -nographic -no-reboot -nic none "${devices[@]}" \
    -kernel "$kernel" -initrd "$work/initramfs" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1" \
    </dev/null >"$console" 2>&1 || status=$?
seconds=$(echo "$start $(date +%s.%N)" | awk '{ printf "%.1f", $2 - $1 }')

tr -d '\r' <"$console" | grep -a '^KORVFW-QEMU ' | sed 's/^KORVFW-QEMU //' >"$work/report" || true
echo "== $machine ($accel), $(basename "$kernel"), ${seconds} s"
cat "$work/report"

failed=0
check() {
    if ! grep -qxE "$1" "$work/report"; then
        echo "missing: $1"
        failed=1
    fi
}
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "the guest did not power off within $timeout_s s; the end of its console:"
    tr -d '\r' <"$console" | tail -n 30
    exit 1
fi
if ! grep -qx end "$work/report"; then
    echo "the guest stopped before its end (QEMU exit status $status); the end of its console:"
    tr -d '\r' <"$console" | tail -n 30
    exit 1
fi

# A function behind the bridge is listed (and so compared below).
check 'functions .*0000:01:[0-9a-f]{2}\.[0-7] .*'
check 'compare sysfs agrees: [0-9]+ functions, [0-9]+ unlisted slots of bus 0'
check 'ioperm raw granted'
check 'compare raw agrees: [0-9]+ functions, [0-9]+ unlisted slots of bus 0'
# The whole output of /D on a bus without Korvel controllers, and exit status 1;
# on standard error, the note of how many functions answered (those listed).
expected=$(printf '\n\nProcess Aborted, Entity not found (-6)\n' | od -An -tx1 -v | tr -d ' \n')
functions=$(grep -m1 '^functions ' "$work/report" | wc -w)
functions=$((functions - 1))
note=$(printf 'korvfw: no supported controller among the %d PCI functions found; looked for vendor:device 5e2b:7c30, 4d6a:3960, 4d6a:3961 and 4d6a:3962\n' "$functions" |
       od -An -tx1 -v | tr -d ' \n')
for backend in sysfs raw; do
    check "run $backend exit=1"
    check "stdout $backend $expected"
    check "stderr $backend $note"
done
for backend in sysfs raw none; do
    check "time $backend median_ms=[0-9.]+ min_ms=[0-9.]+ max_ms=[0-9.]+ runs=$discovery_runs"
done
check 'lockdown none \[integrity\] confidentiality'
check 'ioperm raw refused: Operation not permitted'
expected=$(printf '\nKernel lockdown forbids PCI configuration writes; korvfw cannot run\n' |
           od -An -tx1 -v | tr -d ' \n')
for backend in sysfs raw; do
    check "locked run $backend exit=1"
    check "locked output $backend $expected"
done
[ "$failed" -eq 0 ] || fail "see above"
echo "PASSED ($machine)"
