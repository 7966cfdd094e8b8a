#!/usr/bin/env bash
# Boots a VM under QEMU's software emulation (TCG) with Debian's generic kernel and runs
# talvo.dll's end-to-end scenarios in it under Wine, against talvo-emulator modules that reach
# Wine through uhid, hidraw and Wine's own HID stack (winebus.sys, hidclass, SetupAPI).
#
#   run-wine-vm-test.sh --cache DIR --work DIR --scenarios PROGRAM.exe --emulator PROGRAM
#                       --modules FILE [--cli talvo.exe] [--filter GTEST_FILTER]
#
# TALVO_VM_WINEDEBUG, when set, is Wine's WINEDEBUG inside the VM (Wine's messages go to
# wine.log in the work folder).
# The guest's root is the build machine's own /, shared read-only over 9p, so the guest runs the
# very Wine and programs the host has; the work folder is shared read-write at the same path.
# The kernel package is fetched once with apt into the cache folder and the Wine prefix is made
# once in the work folder, on the host, where that is fast. Exit codes: 0 passed, 1 failed,
# 77 QEMU cannot run here at all (CTest reports that as a skip).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../vm/vm-lib.sh
. "$here/../vm/vm-lib.sh"
vm_start run-wine-vm-test
cache= work= scenarios= emulator= modules= cli= filter='*'
vm_args "cache work scenarios emulator modules cli filter" "$@"
[ -n "$cache" ] && [ -n "$work" ] && [ -f "$scenarios" ] && [ -x "$emulator" ] && [ -f "$modules" ] || {
    echo "run-wine-vm-test: need --cache, --work, --scenarios, --emulator and --modules (built files)" >&2
    exit 2
}
vm_check_host wine wineserver
scenarios=$(realpath "$scenarios")
emulator=$(realpath "$emulator")
modules=$(realpath "$modules")
[ -z "$cli" ] || cli=$(realpath "$cli")
mkdir -p "$cache" "$work"
cache=$(realpath "$cache")
work=$(realpath "$work")
# The guest mounts /tmp and /run afresh, as Wine needs them writable, and sees the rest of the
# host's root read-only: a tree cloned under /tmp would be hidden there. So what the guest runs
# is staged into the work folder, which the guest mounts at its own path after those tmpfs.
case "$work" in
    /dev/*|/proc/*|/sys/*) fail "$work: the work folder cannot lie below /dev, /proc or /sys" ;;
esac
staged=$work/programs
rm -rf "$staged"
mkdir -p "$staged"
# stage PROGRAM: the program into $staged, with the DLLs it imports that lie beside it (a
# Windows program finds those in its own folder); prints the staged path.
stage() {
    local from=$1 dll
    cp "$from" "$staged/"
    case "$from" in
        *.exe)
            for dll in $(x86_64-w64-mingw32-objdump -p "$from" 2>/dev/null | awk '/DLL Name:/ { print $3 }'); do
                [ -f "$(dirname "$from")/$dll" ] && cp "$(dirname "$from")/$dll" "$staged/"
            done ;;
    esac
    echo "$staged/$(basename "$from")"
}
command -v x86_64-w64-mingw32-objdump >/dev/null || fail "x86_64-w64-mingw32-objdump is missing (binutils-mingw-w64-x86-64)"
scenarios=$(stage "$scenarios")
emulator=$(stage "$emulator")
[ -z "$cli" ] || cli=$(stage "$cli")
cp "$here/guest.sh" "$work/guest.sh"
cp "$modules" "$work/modules.txt"
modules=$work/modules.txt

# ---- The generic kernel, once ------------------------------------------------------------------
# The cloud kernel of tests/vm has no 9p.
kernel_modules="$vm_hid_modules $vm_9p_modules"
vm_generic_kernel

# ---- The Wine prefix, once, on the host ----------------------------------------------------------
# Wine 8.0 starts its hidraw bus only with winebus's "Enable SDL" off, whether SDL is there or
# not. The registry as it was made is kept aside and put back before every boot, so that every
# run starts from the same devices, whatever the run before it left behind.
prefix=$work/prefix
pristine=$work/prefix-registry
wine_version="$(wine --version 2>/dev/null || echo unknown); Enable SDL=0"
export WINEPREFIX=$prefix WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ "$(cat "$pristine/version" 2>/dev/null)" != "$wine_version" ]; then
    say "making the Wine prefix ($wine_version) in $prefix"
    rm -rf "$prefix" "$pristine"
    mkdir -p "$prefix"
    # Detached from every pipe: Wine's services outlive the commands and would hold ours open.
    # The first program makes the prefix: an explicit wineboot would run beside the one it starts
    # and bring up a second service manager (guest.sh says what that does to the devices).
    wineserver -p </dev/null >/dev/null 2>&1
    timeout 300 wine cmd /c exit </dev/null >"$work/wineboot-host.log" 2>&1 ||
        fail "making the prefix on the host: $(tail -n 5 "$work/wineboot-host.log")"
    timeout 120 wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' \
        /t REG_DWORD /d 0 /f </dev/null >"$work/reg-host.log" 2>&1 ||
        fail "setting Enable SDL: $(tail -n 5 "$work/reg-host.log")"
    # The registry reaches its files when the server ends.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    grep -qi '"Enable SDL"=dword:00000000' "$prefix/system.reg" ||
        fail "the prefix's registry lacks Enable SDL = 0"
    mkdir -p "$pristine.new"
    cp "$prefix"/*.reg "$pristine.new/"
    echo "$wine_version" >"$pristine.new/version"
    mv "$pristine.new" "$pristine"
    say "prefix made ($(elapsed) s)"
fi
cp "$pristine"/*.reg "$prefix/"

# ---- The initramfs: busybox, the modules and the first stage --------------------------------------
vm_initramfs bin dev proc sys newroot modules
vm_add_static_busybox
# shellcheck disable=SC2086  # a list of words
vm_add_modules $kernel_modules
{
    # shellcheck disable=SC2086  # a list of words
    vm_init_start $kernel_modules
    cat <<EOF
echo "TALVO-VM: \$(uname -r), \$(nproc) processor(s), modules in \$(cut -d' ' -f1 /proc/uptime) s"
# Both with the guest's page cache: nothing changes them from outside while the VM runs, and
# without it every file Wine loads from the prefix (600 MB of DLLs) goes over 9p again.
opts=trans=virtio,version=9p2000.L,msize=512000,cache=loose
mount -t 9p -o \$opts,ro hostroot /newroot || {
    echo "TALVO-VM-RESULT 90"
    poweroff -f
}
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/shm /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t tmpfs tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
# After the tmpfs, so that a work folder below /tmp or /run is not hidden by them; its mount
# point is made there, and exists already anywhere else.
mkdir -p /newroot$work 2>/dev/null
mount -t 9p -o \$opts work /newroot$work || {
    echo "TALVO-VM-RESULT 90"
    poweroff -f
}
chroot /newroot /bin/bash $work/guest.sh $work
rc=\$?
# What the guest wrote into the work folder reaches the host before the power goes.
sync
echo "TALVO-VM-RESULT \$rc"
poweroff -f
EOF
} >"$root/init"
vm_pack_initramfs

# What the guest runs, in a file of the shared work folder.
cat >"$work/guest.env" <<EOF
scenarios=$scenarios
emulator=$emulator
modules=$modules
cli=$cli
filter='$filter'
winedebug='${TALVO_VM_WINEDEBUG:-}'
EOF
rm -f "$work"/{scenarios.log,wine.log,emulator.out,emulator.err,dmesg.log,hidraw.log,cli.log,guest-times}

# ---- Boot --------------------------------------------------------------------------------------
# -smap off: with it on, QEMU 7.2's TCG faults the guest kernel on iretq and every Wine process
# is killed.
vm_boot 600 quiet --host-shares -cpu max,-smap -m 3G -smp 4

show() { [ -s "$1" ] && { echo "---- $2 ($1)"; tail -n "${3:-400}" "$1"; }; return 0; }
# The scenarios' own report, then whatever tells a failure's cause.
show "$work/scenarios.log" "the scenarios under Wine"
show "$work/cli.log" "talvo.exe"
if [ "$result" != 0 ]; then
    show "$log" "the VM's console" 60
    show "$work/wine.log" "Wine's own messages" 60
    show "$work/emulator.out" "talvo-emulator's replies" 40
    show "$work/emulator.err" "talvo-emulator's errors" 20
    show "$work/dmesg.log" "the guest kernel's HID messages" 30
    show "$work/hidraw.log" "the hidraw nodes at the end" 20
fi
vm_check_ended
[ -s "$work/guest-times" ] && say "guest: $(tr '\n' ' ' <"$work/guest-times")"
case "$result" in
    0) say "passed: VM ran $boot_seconds s, $(elapsed) s in all" ;;
    81) fail "talvo-emulator did not plug in the modules in the VM (its replies are above)" ;;
    82) fail "Wine did not start in the VM (its messages are above)" ;;
    85) fail "the scenarios passed, but talvo.exe failed against the modules (its log is above)" ;;
    90) fail "the guest could not mount the host's root or the work folder over 9p" ;;
    *) fail "the scenarios failed in the VM (status $result; log: $log)" ;;
esac
