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

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../vm/vm-lib.sh
. "$here/../vm/vm-lib.sh"
vm_start run-socketcan-vm-test
cache= work= emulator= daemon= cli=
vm_args "cache work emulator daemon cli" "$@"
[ -n "$cache" ] && [ -n "$work" ] && [ -x "$emulator" ] && [ -x "$daemon" ] || {
    echo "run-socketcan-vm-test: need --cache, --work, --emulator and --daemon (built programs)" >&2
    exit 2
}
vm_check_host candump cansend cangen canplayer ip
# The guest runs these from the host's root, at the same paths. slcan and vcan are loaded by the
# scenarios, when the daemon's interfaces are up.
vm_check_absolute "$emulator" "$daemon" ${cli:+"$cli"}
vm_chroot_guest "$here/socketcan-scenarios.sh" "slcan vcan" EMULATOR="$emulator" DAEMON="$daemon" CLI="$cli"

# ---- Boot --------------------------------------------------------------------------------------
# SMAP off: QEMU 7.2's TCG has faulted on iretq with SMAP set.
vm_boot 300 shown --host-shares -cpu max,-smap -m 1G -smp 2
vm_check_passed
say "passed in $(elapsed) s"
