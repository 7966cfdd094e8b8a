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
export WINEPREFIX=$work/prefix WINEDEBUG=${winedebug:--all,err+module} WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

t0=$(cut -d' ' -f1 /proc/uptime)
mark() { echo "$1 $(awk -v a="$t0" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.1fs", b - a }')" >>"$work/guest-times"; }
finish() {
    # What tells a failure's cause: which hidraw nodes there are and who holds them (Wine's bus
    # driver holds every node it serves as a device), Wine's processes (one service manager,
    # one winebus), the kernel's HID lines. Gathered only then: under the emulated processor
    # the walk over /proc alone takes seconds.
    if [ "$1" != 0 ]; then
        {
            echo "hidraw nodes: $(ls /sys/class/hidraw | tr '\n' ' ')"
            for p in /proc/[0-9]*; do
                n=$(ls -l "$p/fd" 2>/dev/null | grep -c hidraw)
                [ "$n" -gt 0 ] && echo "$(cat "$p/comm") (pid ${p#/proc/}) holds $n"
            done
            echo "Wine's processes:"
            for p in /proc/[0-9]*; do
                case "$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)" in
                    *wine*|*.exe*) echo "  ${p#/proc/} (parent $(awk '/^PPid/ { print $2 }' "$p/status")):" \
                        "$(tr '\0' ' ' <"$p/cmdline")" ;;
                esac
            done
        } >"$work/hidraw.log" 2>&1
        dmesg | grep -i -E 'hid|uhid|oops|segfault|killed' | tail -n 40 >"$work/dmesg.log"
        cp /tmp/talvo-emu.out "$work/emulator.out" 2>/dev/null
        cp /tmp/talvo-emu.err "$work/emulator.err" 2>/dev/null
    fi
    # No Wine process outlives this: the power goes next, and the registry is put back anyway.
    exit "$1"
}

# ---- The modules, before Wine: Wine 8.0 without udevd sees only what its first scan finds ----
mkfifo /tmp/talvo-emu.in
# Held open for writing here, so the emulator never sees the end of its input between writers.
exec 3<>/tmp/talvo-emu.in
# Realtime: the emulator stands in for hardware, which does not wait for the host's processor.
"$emulator" --realtime --unlimited-bus <&3 >/tmp/talvo-emu.out 2>/tmp/talvo-emu.err &
want=$(grep -c '^add ' "$modules" 2>/dev/null)
if [ "${want:-0}" = 0 ]; then
    echo "guest: no module to plug in: $modules is missing or names none" >"$work/scenarios.log"
    finish 81
fi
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
# serial line would wrap every character in cursor escapes. One program brings the services up:
# the first program on a new server starts wineboot by itself, and an explicit `wineboot --init`
# would run beside that one. The two start two service managers, each with its own winebus, and
# devices then drop out of SetupAPI's list while the test runs.
wineserver -p </dev/null >/dev/null 2>&1
if ! timeout 240 wine cmd /c exit </dev/null >"$work/wine.log" 2>&1; then
    echo "guest: Wine did not start within 240 s" >"$work/scenarios.log"
    finish 82
fi
mark wine-started

# ---- The scenarios -------------------------------------------------------------------------------
timeout 300 wine "$scenarios" "--gtest_filter=$filter" \
    '--emulator-in=Z:\tmp\talvo-emu.in' '--emulator-out=Z:\tmp\talvo-emu.out' \
    </dev/null >"$work/scenarios.log" 2>>"$work/wine.log"
rc=$?
[ $rc = 124 ] && echo "guest: the scenarios did not end within 300 s" >>"$work/scenarios.log"
mark scenarios

# ---- talvo.exe against the same modules ----------------------------------------------------------
# One command line to the emulator, its reply on stdout.
emulator_says() {
    local before
    before=$(wc -l </tmp/talvo-emu.out)
    echo "$1" >&3
    for _ in $(seq 100); do
        [ "$(wc -l </tmp/talvo-emu.out)" -gt "$before" ] && break
        sleep 0.1
    done
    tail -n +"$((before + 1))" /tmp/talvo-emu.out | head -n 1
}
cli_failed() {
    {
        echo "guest: FAILED: talvo.exe $*"
        # list names the converters it passes over, and why.
        echo "what talvo list finds now:"
        timeout 60 wine "$cli" list </dev/null 2>&1 | tr -d '\r'
    } >>"$work/cli.log"
    [ $rc != 0 ] || rc=85
}
talvo_exe() {
    echo "\$ talvo $*" >>"$work/cli.log"
    # Windows programs end their lines with CR LF.
    timeout 60 wine "$cli" "$@" </dev/null 2>>"$work/wine.log" | tr -d '\r' >/tmp/cli.out
    local status=${PIPESTATUS[0]}
    cat /tmp/cli.out >>"$work/cli.log"
    echo "(exit status $status)" >>"$work/cli.log"
    return "$status"
}
if [ -n "$cli" ]; then
    # Module 30 and 20 are left as plugged in by the scenarios above (30 only listed, 20 opened,
    # queried and closed).
    if talvo_exe list; then
        serials=$(grep -o 'serial [0-9A-Fa-f]*' /tmp/cli.out | cut -d' ' -f2 | tr '\n' ' ')
        [ "$serials" = "00000005 00000010 00000020 00000030 00005EED 000F100D 00C0FFEE " ] ||
            cli_failed "list: the modules listed are '$serials'"
    else
        cli_failed "list"
    fi
    talvo_exe info 30 || cli_failed "info 30"
    grep -q . /tmp/cli.out || cli_failed "info 30 printed nothing"
    before=$(emulator_says "stats 20" | grep -o 'tx1=[0-9]*')
    if talvo_exe send 20:1 123#DEADBEEF 456#; then
        after=$(emulator_says "stats 20" | grep -o 'tx1=[0-9]*')
        echo "module 20 sent on port 1: $before before, $after after" >>"$work/cli.log"
        [ "${after#tx1=}" = $((${before#tx1=} + 2)) ] || cli_failed "send: the module got $before then $after"
    else
        cli_failed "send 20:1"
    fi
    mark talvo.exe
fi
finish $rc
