# shellcheck shell=bash
# What the scenario scripts that run inside the chrooted guests do alike (tests/vm-socketcan/
# socketcan-scenarios.sh, tests/vm-soak/soak-scenario.sh): their results, waits with a deadline,
# the state of an interface, and talvo-emulator driven line by line. vm_chroot_guest (vm-lib.sh)
# puts this file beside the script in the work folder; the script sources it after setting $S,
# its scratch folder.

failures=0
pass() { echo "PASS $1"; }
failed() {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}

# wait_until SECONDS COMMAND...: runs COMMAND every 20 ms until it succeeds or time is up.
wait_until() {
    local deadline=$(($(date +%s%N) + $1 * 1000000000))
    shift
    until "$@" 2>/dev/null; do
        [ "$(date +%s%N)" -lt "$deadline" ] || return 1
        sleep 0.02
    done
}
is_up() { ip -o link show "$1" 2>/dev/null | grep -q '<[^>]*\bUP\b'; }
is_down() { ip -o link show "$1" 2>/dev/null | grep -vq '<[^>]*\bUP\b'; }
is_gone() { ! ip link show "$1" >/dev/null 2>&1; }
# Sockets bound to the interface that receive everything: candump is ready once it is there.
receivers() { grep -c " $1 " /proc/net/can/rcvlist_all 2>/dev/null; }
has_receivers() { [ "$(receivers "$1")" -ge "$2" ]; }

# emu_start PROGRAM ARGUMENT...: talvo-emulator, driven through FIFOs in $S on fixed
# descriptors (7 to it, 8 from it), which subshells (pipelines, $(...)) share; its errors go to
# $S/emulator.err.
emu_start() {
    mkfifo "$S/emu.in" "$S/emu.out"
    "$@" <"$S/emu.in" >"$S/emu.out" 2>"$S/emulator.err" &
    exec 7>"$S/emu.in" 8<"$S/emu.out"
}
# emu COMMAND...: one command; prints the emulator's reply line, and succeeds if it is an "ok".
emu() {
    local reply
    echo "$*" >&7
    if ! read -r -t 20 reply <&8; then
        echo "no reply from talvo-emulator to '$*'"
        return 1
    fi
    echo "$reply"
    [[ $reply == ok* ]]
}
# emu_stat SERIAL KEY: one figure of the module's `stats` line (empty if there is none).
emu_stat() { emu stats "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
