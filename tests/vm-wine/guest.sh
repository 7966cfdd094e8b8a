#!/bin/bash
# The guest's second stage, chrooted into the host's root (read-only) with the work folder
# shared read-write at its own path: plugs in the modules, starts Wine, runs the scenarios.
#
#   guest.sh WORK_DIR         (run by run-wine-vm-test.sh's /init; reads WORK_DIR/guest.env)
#
# Everything it learns goes into the work folder, where the host reads it after the VM ends.
# Exits with the scenarios' status, or 80-89 when a stage before them failed.
set -u
work=$1
# shellcheck source=/dev/null
. "$work/guest.env"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp/home
mkdir -p "$HOME"
export WINEPREFIX=$work/prefix WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

t0=$(cut -d' ' -f1 /proc/uptime)
mark() { echo "$1 $(awk -v a="$t0" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.1fs", b - a }')" >>"$work/guest-times"; }
finish() {
    dmesg | grep -i -E 'hid|uhid|oops|segfault|killed' | tail -n 40 >"$work/dmesg.log"
    cp /tmp/talvo-emu.out "$work/emulator.out" 2>/dev/null
    cp /tmp/talvo-emu.err "$work/emulator.err" 2>/dev/null
    timeout 20 wineserver -k >/dev/null 2>&1
    exit "$1"
}

# ---- The modules, before Wine: Wine 8.0 without udevd sees only what its first scan finds ----
mkfifo /tmp/talvo-emu.in
# Held open for writing here, so the emulator never sees the end of its input between writers.
exec 3<>/tmp/talvo-emu.in
# Realtime: the emulator stands in for hardware, which does not wait for the host's processor.
"$emulator" --realtime <&3 >/tmp/talvo-emu.out 2>/tmp/talvo-emu.err &
want=$(grep -c '^add ' "$modules")
grep -v '^#' "$modules" >&3
deadline=$((SECONDS + 60))
while [ "$(grep -c '^ok added\|^error' /tmp/talvo-emu.out)" -lt "$want" ]; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 $! 2>/dev/null; then
        echo "guest: the emulator plugged in $(grep -c '^ok added' /tmp/talvo-emu.out) of $want modules" >"$work/scenarios.log"
        finish 81
    fi
    sleep 0.1
done
if grep -q '^error' /tmp/talvo-emu.out; then
    { echo "guest: the emulator refused a module:"; grep '^error' /tmp/talvo-emu.out; } >"$work/scenarios.log"
    finish 81
fi
mark "modules=$want"

# ---- Wine ----------------------------------------------------------------------------------------
# The server and the services first, detached from every stream: Wine's console output on the
# serial line would wrap every character in cursor escapes.
wineserver -p </dev/null >/dev/null 2>&1
if ! timeout 240 wineboot --init </dev/null >"$work/wine.log" 2>&1; then
    echo "guest: wineboot --init failed or took over 240 s" >"$work/scenarios.log"
    finish 82
fi
mark wineboot

# ---- The scenarios -------------------------------------------------------------------------------
timeout 300 wine "$scenarios" "--gtest_filter=$filter" \
    '--emulator-in=Z:\tmp\talvo-emu.in' '--emulator-out=Z:\tmp\talvo-emu.out' \
    </dev/null >"$work/scenarios.log" 2>>"$work/wine.log"
rc=$?
[ $rc = 124 ] && echo "guest: the scenarios did not end within 300 s" >>"$work/scenarios.log"
mark scenarios
finish $rc
