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

# shellcheck source=vm-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/vm-lib.sh"
vm_start run-vm-test
cache= work= scenarios= emulator= filter='*'
vm_args "cache work scenarios emulator filter" "$@"
[ -n "$cache" ] && [ -n "$work" ] && [ -x "$scenarios" ] && [ -x "$emulator" ] || {
    echo "run-vm-test: need --cache, --work, --scenarios and --emulator (built programs)" >&2
    exit 2
}
vm_check_host

# ---- The kernel, once ----------------------------------------------------------------------------
# shellcheck disable=SC2086  # a list of words
vm_kernel linux-image-cloud-amd64 cloud "$cache/kernel" $vm_hid_modules

# ---- The initramfs -------------------------------------------------------------------------------
vm_initramfs bin dev proc sys tmp talvo/lib modules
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
# shellcheck disable=SC2086  # a list of words
vm_add_modules $vm_hid_modules
{
    # shellcheck disable=SC2086
    vm_init_start $vm_hid_modules
    cat <<'EOF'
export LD_LIBRARY_PATH=/talvo/lib
mount -t tmpfs tmpfs /tmp
echo "TALVO-VM: $(uname -r), $(nproc) processor(s), booted in $(cut -d' ' -f1 /proc/uptime) s"
cd /tmp
# The library's threads ask for real-time priority, below the emulator's, as a user who needs
# every frame on a busy machine has them do: with one processor, under a loaded host, the
# emulator's stream otherwise overran the kernel's 64 reports for a reader that waited its turn
# behind the test's own thread (9,421 of 10,000 frames arrived), which no counter can see.
export TALVO_REALTIME=1
/talvo/vm_scenarios --emulator=/talvo/talvo-emulator "--gtest_filter=${talvo_filter:-*}"
rc=$?
# The kernel's complaints (dropped reports, full queues) tell a failure's cause.
[ $rc = 0 ] || dmesg | grep -i -E 'hid|uhid' | tail -n 20
echo "TALVO-VM-RESULT $rc"
poweroff -f
EOF
} >"$root/init"
vm_pack_initramfs
say "initramfs $(du -h "$work/initrd.gz" | cut -f1) ($(elapsed) s)"

# ---- Boot --------------------------------------------------------------------------------------
vm_kernel_parameters="talvo_filter=$filter"
vm_boot 600 shown -m 256M -smp 1
vm_check_passed
say "passed: VM ran $boot_seconds s, $(elapsed) s in all"
