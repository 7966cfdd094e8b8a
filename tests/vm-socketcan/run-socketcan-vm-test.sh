#!/usr/bin/env bash
# Boots a small VM under QEMU's software emulation (TCG) with Debian's generic kernel, whose
# modules include can, can-raw, can-dev and slcan, and runs the scenarios of talvo-socketcan in
# it: talvo-emulator's modules through uhid and hidraw, the daemon's slcan interfaces, and
# can-utils (candump, cansend, cangen, canplayer) against them.
#
#   run-socketcan-vm-test.sh --cache DIR --work DIR --emulator PROGRAM --daemon PROGRAM [--cli PROGRAM]
#
# The guest runs the host's own programs: the host's root is shared read-only over 9p and the
# guest chroots into it, so can-utils, iproute2 and bash come from the host's packages. The
# kernel package is fetched once with apt-get download into the cache directory; only the kernel
# image and the modules needed are kept. Exit codes: 0 passed, 1 failed, 77 QEMU cannot run here
# at all (CTest reports that as a skip).
set -euo pipefail

cache= work= emulator= daemon= cli=
here=$(cd "$(dirname "$0")" && pwd)
while [ $# -gt 0 ]; do
    case "$1" in
        --cache) cache=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        --daemon) daemon=$2; shift 2 ;;
        --cli) cli=$2; shift 2 ;;
        *) echo "run-socketcan-vm-test: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$cache" ] && [ -n "$work" ] && [ -x "$emulator" ] && [ -x "$daemon" ] || {
    echo "run-socketcan-vm-test: need --cache, --work, --emulator and --daemon (built programs)" >&2
    exit 2
}

say() { echo "run-socketcan-vm-test: $*"; }
fail() { echo "run-socketcan-vm-test: FAILED: $*" >&2; exit 1; }
skip() { echo "run-socketcan-vm-test: SKIPPED: $*"; exit 77; }
hint="install the packages listed in tools/apt-packages-vm.txt (apt-get install --no-install-recommends)"
start=$(date +%s.%N)
elapsed() { awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }

# ---- Can QEMU run at all? ----------------------------------------------------------------------
qemu=${TALVO_VM_QEMU:-$(command -v qemu-system-x86_64 || true)}
[ -n "$qemu" ] && [ -x "$qemu" ] || skip "qemu-system-x86_64 is not installed; $hint"
if ! probe=$(echo quit | timeout 60 "$qemu" -accel tcg -M none -display none -nodefaults \
        -no-user-config -monitor stdio 2>&1); then
    skip "qemu-system-x86_64 does not start here: $(echo "$probe" | tail -n 3)"
fi
for tool in busybox cpio gzip dpkg-deb candump cansend cangen canplayer ip; do
    command -v "$tool" >/dev/null || fail "$tool is missing; $hint"
done
# The guest runs these from the host's root, at the same paths.
for program in "$emulator" "$daemon" ${cli:+"$cli"}; do
    case "$program" in /*) ;; *) fail "$program: give an absolute path" ;; esac
done

# ---- The kernel and its modules, once -----------------------------------------------------------
# In load order: each after the ones its depends= names.
modules_boot="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs
  fscache 9pnet 9pnet_virtio 9p hid uhid hid-generic can can-raw can-dev"
modules_late="slcan"
kernel_dir=$cache/kernel
mkdir -p "$cache"
if [ ! -s "$kernel_dir/vmlinuz" ] || [ ! -s "$kernel_dir/slcan.ko" ]; then
    find_package() {
        apt-cache depends linux-image-amd64 2>/dev/null |
            awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
    }
    pkg=$(find_package)
    if [ -z "$pkg" ] && [ "$(id -u)" = 0 ]; then
        say "the package lists know no generic kernel; running apt-get update"
        apt-get -o DPkg::Lock::Timeout=600 update -qq || true
        pkg=$(find_package)
    fi
    [ -n "$pkg" ] || fail "apt knows no linux-image-amd64 (run apt-get update)"
    say "fetching $pkg into $cache"
    download=$cache/download
    rm -rf "$download" && mkdir -p "$download"
    fetch() { (cd "$download" && apt-get download "$pkg" >/dev/null 2>"$download/apt.log"); }
    if ! fetch && [ "$(id -u)" = 0 ]; then
        say "apt-get download failed; running apt-get update and trying again"
        apt-get -o DPkg::Lock::Timeout=600 update -qq || true
        pkg=$(find_package)
        [ -n "$pkg" ] || fail "apt knows no linux-image-amd64 after apt-get update"
        fetch || fail "apt-get download $pkg: $(tail -n 3 "$download/apt.log")"
    fi
    deb=$(ls "$download"/*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "apt-get download $pkg: $(tail -n 3 "$download/apt.log")"
    unpack=$download/unpack
    mkdir -p "$unpack"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpack" --wildcards './boot/vmlinuz-*' \
        './boot/config-*' '*/kernel/drivers/hid/*' '*/kernel/drivers/virtio/*' \
        '*/kernel/fs/netfs/*' '*/kernel/fs/fscache/*' '*/kernel/net/9p/*' '*/kernel/fs/9p/*' \
        '*/kernel/net/can/*' '*/kernel/drivers/net/can/dev/*' '*/kernel/drivers/net/can/slcan/*'
    staged=$cache/kernel.new
    rm -rf "$staged" && mkdir -p "$staged"
    cp "$unpack"/boot/vmlinuz-* "$staged/vmlinuz"
    cp "$unpack"/boot/config-* "$staged/config"
    for m in $modules_boot $modules_late; do
        ko=$(find "$unpack" -name "$m.ko*" | head -n 1)
        [ -n "$ko" ] || fail "$pkg has no $m module"
        case "$ko" in
            *.ko) cp "$ko" "$staged/$m.ko" ;;
            *.ko.xz) xz -dc "$ko" >"$staged/$m.ko" ;;
            *.ko.zst) zstd -qdc "$ko" >"$staged/$m.ko" ;;
            *) fail "cannot unpack $ko" ;;
        esac
    done
    echo "$pkg" >"$staged/package"
    rm -rf "$kernel_dir" && mv "$staged" "$kernel_dir"
    rm -rf "$download"
    say "kernel cached ($(elapsed) s)"
fi
say "kernel $(cat "$kernel_dir/package")"

# ---- The initramfs: busybox, the modules, and an init that chroots into the host's root ------------
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/initramfs
rm -rf "$root" && mkdir -p "$root"/{bin,dev,proc,sys,host,modules}
cp "$(command -v busybox)" "$root/bin/busybox"
ldd "$root/bin/busybox" >/dev/null 2>&1 && fail "busybox must be the static one (busybox-static)"
for m in $modules_boot $modules_late; do cp "$kernel_dir/$m.ko" "$root/modules/"; done
cp "$here/socketcan-scenarios.sh" "$work/socketcan-scenarios.sh"
tmp_mount="mount -t tmpfs tmpfs /host/tmp"
for path in "$work" "$emulator" "$daemon" $cli; do
    case "$path" in /tmp/*) tmp_mount=":" ;; esac
done
cat >"$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for m in $(echo $modules_boot); do
    insmod /modules/\$m.ko || echo "TALVO-VM: insmod \$m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host ||
    { echo "TALVO-VM-RESULT 90"; poweroff -f; }
mount -t devtmpfs devtmpfs /host/dev
mkdir -p /host/dev/pts /host/dev/shm 2>/dev/null
mount -t devpts -o ptmxmode=666,newinstance devpts /host/dev/pts
ln -s /proc/self/fd /host/dev/fd
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
# A build tree under /tmp stays visible when the programs live there.
$tmp_mount
mount -t tmpfs tmpfs /host/run
mount -t tmpfs tmpfs /host/dev/shm
# The work folder, read-write, at its own path (it may lie under /tmp).
mkdir -p /host$work 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 work /host$work ||
    { echo "TALVO-VM-RESULT 91"; poweroff -f; }
mkdir -p /host/run/modules && cp /modules/*.ko /host/run/modules/
echo "TALVO-VM: \$(uname -r), \$(nproc) processor(s), booted in \$(cut -d' ' -f1 /proc/uptime) s"
chroot /host /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/run EMULATOR=$emulator DAEMON=$daemon CLI=$cli MODULES=/run/modules \
    /bin/bash $work/socketcan-scenarios.sh
echo "TALVO-VM-RESULT \$?"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
say "initramfs $(du -h "$work/initrd.gz" | cut -f1) ($(elapsed) s)"

# ---- Boot --------------------------------------------------------------------------------------
# TCG always: KVM may start on these machines but is not dependable for this guest. SMAP off:
# QEMU 7.2's TCG has faulted on iretq with SMAP set.
log=$work/console.log
set +e
timeout 300 "$qemu" -accel tcg -cpu max,-smap -m 1G -smp 2 -kernel "$kernel_dir/vmlinuz" \
    -initrd "$work/initrd.gz" -append "console=ttyS0 quiet panic=-1" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$work",mount_tag=work,security_model=none,multidevs=remap \
    -display none -serial stdio -no-reboot -nodefaults -no-user-config </dev/null 2>&1 | tee "$log"
qemu_status=${PIPESTATUS[0]}
set -e
[ "$qemu_status" != 124 ] || fail "the VM did not finish within 300 s (log: $log)"
result=$(grep -ao 'TALVO-VM-RESULT [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
[ -n "$result" ] || fail "the guest printed no result (QEMU status $qemu_status; log: $log)"
[ "$result" = 0 ] || fail "the scenarios failed in the VM (status $result; log: $log)"
say "passed in $(elapsed) s"
