#!/usr/bin/env bash
# The soak through the real stack: boots the VM of tests/vm-socketcan (Debian's generic kernel
# under QEMU's software emulation, the host's root shared read-only) and runs soak-scenario.sh
# in it for a while: talvo-emulator's modules through uhid and hidraw, talvo-socketcan's slcan
# interfaces, cangen and candump on them, modules unplugged by destroying their uhid devices,
# and the daemon killed with SIGKILL and started again.
#
#   run-vm-soak.sh --cache DIR --work DIR --emulator PROGRAM --daemon PROGRAM [--minutes N]
#
# 10 minutes by default (TCG is slow).
# The guest runs the host's own programs: the host's root is shared read-only over 9p and the
# guest chroots into it, so can-utils, iproute2 and bash come from the host's packages. The
# kernel package is fetched once with apt-get download into the cache directory; only the kernel
# image and the modules needed are kept. Exit codes: 0 passed, 1 failed, 77 QEMU cannot run here
# at all (CTest reports that as a skip).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../vm/vm-lib.sh
. "$here/../vm/vm-lib.sh"
vm_start run-vm-soak
cache= work= emulator= daemon= minutes=10
vm_args "cache work emulator daemon minutes" "$@"
[ -n "$cache" ] && [ -n "$work" ] && [ -x "$emulator" ] && [ -x "$daemon" ] || {
    echo "run-vm-soak: need --cache, --work, --emulator and --daemon (built programs)" >&2
    exit 2
}
vm_check_host candump cansend cangen ip
# The guest runs these from the host's root, at the same paths. slcan is loaded by the scenario,
# when the daemon's interfaces are up.
vm_check_absolute "$emulator" "$daemon"
vm_chroot_guest "$here/soak-scenario.sh" slcan EMULATOR="$emulator" DAEMON="$daemon" MINUTES="$minutes"

# ---- Boot --------------------------------------------------------------------------------------
# SMAP off: QEMU 7.2's TCG has faulted on iretq with SMAP set. Five minutes for the boot, the
# daemon's restart and the last spell, which may begin just before the time is up.
vm_boot $((minutes * 60 + 300)) shown --host-shares -cpu max,-smap -m 1G -smp 2
vm_check_passed
say "passed in $(elapsed) s"
