#!/usr/bin/env bash
# Boots a small VM under QEMU's software emulation (TCG) with the Debian cloud kernel's hid, uhid
# and hid-generic modules and runs the end-to-end scenarios of the library in it, against
# talvo-emulator, through the kernel's own HID stack.
#
#   run-vm-test.sh --cache DIR --work DIR --scenarios PROGRAM --emulator PROGRAM [--filter GTEST_FILTER]
#
# The kernel package is fetched once with apt into the cache directory; only the kernel image
# and the three modules are kept. Exit codes: 0 passed, 1 failed, 77 QEMU cannot run here at all
# (CTest reports that as a skip).
set -euo pipefail

cache= work= scenarios= emulator= filter='*'
while [ $# -gt 0 ]; do
    case "$1" in
        --cache) cache=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --scenarios) scenarios=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        --filter) filter=$2; shift 2 ;;
        *) echo "run-vm-test: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$cache" ] && [ -n "$work" ] && [ -x "$scenarios" ] && [ -x "$emulator" ] || {
    echo "run-vm-test: need --cache, --work, --scenarios and --emulator (built programs)" >&2
    exit 2
}

say() { echo "run-vm-test: $*"; }
fail() { echo "run-vm-test: FAILED: $*" >&2; exit 1; }
skip() { echo "run-vm-test: SKIPPED: $*"; exit 77; }
packages_hint="install the packages listed in tools/apt-packages-vm.txt (apt-get install --no-install-recommends)"
start=$(date +%s.%N)
elapsed() { awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }

# ---- Can QEMU run at all? ----------------------------------------------------------------------
# TALVO_VM_QEMU names another QEMU binary.
qemu=${TALVO_VM_QEMU:-$(command -v qemu-system-x86_64 || true)}
[ -n "$qemu" ] && [ -x "$qemu" ] || skip "qemu-system-x86_64 is not installed; $packages_hint"
if ! probe=$(echo quit | timeout 60 "$qemu" -accel tcg -M none -display none -nodefaults \
        -no-user-config -monitor stdio 2>&1); then
    skip "qemu-system-x86_64 does not start here: $(echo "$probe" | tail -n 3)"
fi
for tool in busybox cpio gzip dpkg-deb; do
    command -v "$tool" >/dev/null || fail "$tool is missing; $packages_hint"
done

# ---- The kernel, once ----------------------------------------------------------------------------
kernel_dir=$cache/kernel
mkdir -p "$cache"
if [ ! -s "$kernel_dir/vmlinuz" ] || [ ! -s "$kernel_dir/hid-generic.ko" ]; then
    find_package() {
        apt-cache depends linux-image-cloud-amd64 2>/dev/null |
            awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
    }
    pkg=$(find_package)
    if [ -z "$pkg" ] && [ "$(id -u)" = 0 ]; then
        say "the package lists know no cloud kernel; running apt-get update"
        apt-get update -qq || true
        pkg=$(find_package)
    fi
    [ -n "$pkg" ] || fail "apt knows no linux-image-cloud-amd64 (run apt-get update)"
    say "fetching $pkg into $cache"
    download=$cache/download
    rm -rf "$download" && mkdir -p "$download"
    fetch() { (cd "$download" && apt-get download "$pkg" >/dev/null 2>"$download/apt.log"); }
    if ! fetch && [ "$(id -u)" = 0 ]; then
        # Package lists older than the archive name a kernel it no longer has.
        say "apt-get download failed; running apt-get update and trying again"
        apt-get update -qq || true
        pkg=$(find_package)
        [ -n "$pkg" ] || fail "apt knows no linux-image-cloud-amd64 after apt-get update"
        fetch || fail "apt-get download $pkg: $(tail -n 3 "$download/apt.log")"
    fi
    [ -n "$(ls "$download"/*.deb 2>/dev/null)" ] ||
        fail "apt-get download $pkg: $(tail -n 3 "$download/apt.log")"
    deb=$(ls "$download"/*.deb | head -n 1)
    unpack=$download/unpack
    mkdir -p "$unpack"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpack" --wildcards \
        './boot/vmlinuz-*' './boot/config-*' \
        '*/kernel/drivers/hid/hid.ko*' '*/kernel/drivers/hid/uhid.ko*' \
        '*/kernel/drivers/hid/hid-generic.ko*'
    staged=$cache/kernel.new
    rm -rf "$staged" && mkdir -p "$staged"
    cp "$unpack"/boot/vmlinuz-* "$staged/vmlinuz"
    cp "$unpack"/boot/config-* "$staged/config"
    for m in hid uhid hid-generic; do
        ko=$(find "$unpack" -name "$m.ko*" | head -n 1)
        [ -n "$ko" ] || fail "$pkg has no $m module"
        case "$ko" in
            *.ko) cp "$ko" "$staged/$m.ko" ;;
            *.ko.xz) xz -dc "$ko" >"$staged/$m.ko" ;;
            *.ko.zst) zstd -qdc "$ko" >"$staged/$m.ko" ;;
            *) fail "cannot unpack $ko" ;;
        esac
    done
    grep -q '^CONFIG_HIDRAW=y' "$staged/config" || fail "$pkg is built without hidraw"
    echo "$pkg" >"$staged/package"
    rm -rf "$kernel_dir" && mv "$staged" "$kernel_dir"
    rm -rf "$download"
    say "kernel cached ($(elapsed) s)"
fi
say "kernel $(cat "$kernel_dir/package")"

# ---- The initramfs -------------------------------------------------------------------------------
root=$work/initramfs
rm -rf "$root" && mkdir -p "$root"/{bin,dev,proc,sys,tmp,talvo/lib,modules}
# A program with the shared libraries it loads, each at the path the loader looks for it.
copy_with_libraries() {
    cp "$1" "$2"
    local libs
    libs=$(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true)  # none for a static program
    for lib in $libs; do
        [ -e "$lib" ] || continue
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
        # Also where the guest's loader is told to look: a build tree under /tmp would be
        # hidden by the tmpfs the guest mounts there.
        cp -L "$lib" "$root/talvo/lib/"
    done
}
copy_with_libraries "$(command -v busybox)" "$root/bin/busybox"
copy_with_libraries "$scenarios" "$root/talvo/vm_scenarios"
copy_with_libraries "$emulator" "$root/talvo/talvo-emulator"
cp "$kernel_dir"/{hid,uhid,hid-generic}.ko "$root/modules/"
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
export PATH=/bin
export LD_LIBRARY_PATH=/talvo/lib
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
# In this order: there is no modules.dep, and without hid-generic no hidraw node appears.
for m in hid uhid hid-generic; do
    insmod /modules/$m.ko || echo "TALVO-VM: insmod $m failed"
done
echo "TALVO-VM: $(uname -r), $(nproc) processor(s), booted in $(cut -d' ' -f1 /proc/uptime) s"
cd /tmp
/talvo/vm_scenarios --emulator=/talvo/talvo-emulator "--gtest_filter=${talvo_filter:-*}"
rc=$?
# The kernel's complaints (dropped reports, full queues) tell a failure's cause.
[ $rc = 0 ] || dmesg | grep -i -E 'hid|uhid' | tail -n 20
echo "TALVO-VM-RESULT $rc"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
say "initramfs $(du -h "$work/initrd.gz" | cut -f1) ($(elapsed) s)"

# ---- Boot --------------------------------------------------------------------------------------
# Always TCG: KVM may start but is not dependable for this guest on the build machines.
# Kernel parameters of the form key=value reach /init as environment variables.
append="console=ttyS0 quiet panic=-1 talvo_filter=$filter"
log=$work/console.log
boot_start=$(date +%s.%N)
set +e
timeout 600 "$qemu" -accel tcg -m 256M -smp 1 -kernel "$kernel_dir/vmlinuz" \
    -initrd "$work/initrd.gz" -append "$append" -display none -serial stdio -no-reboot \
    -nodefaults -no-user-config </dev/null 2>&1 | tee "$log"
qemu_status=${PIPESTATUS[0]}
set -e
boot_seconds=$(awk -v s="$boot_start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
[ "$qemu_status" != 124 ] || fail "the VM did not finish within 600 s (log: $log)"
# QEMU's own status says nothing about the test: the guest prints its result.
result=$(grep -ao 'TALVO-VM-RESULT [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
[ -n "$result" ] || fail "the guest printed no result (QEMU status $qemu_status; log: $log)"
[ "$result" = 0 ] || fail "the scenarios failed in the VM (status $result; log: $log)"
say "passed: VM ran $boot_seconds s, $(elapsed) s in all"
