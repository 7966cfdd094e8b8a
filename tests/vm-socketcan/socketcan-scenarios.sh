#!/bin/bash
# The scenarios of talvo-socketcan, run as root inside the test VM (chrooted into the host's
# root, so can-utils and iproute2 are the host's). talvo-emulator plugs in modules C0FFEE and
# BEEF through uhid; the daemon makes C0FFEE's ports tvc0ffee.1 and tvc0ffee.2; the emulator's
# module puts a frame sent on one port on the other. Every wait has a deadline.
#
# Environment: EMULATOR, DAEMON, CLI (programs; CLI may be empty), MODULES (folder with
# slcan.ko).
set -u
# Scratch files go to a tmpfs of their own: the host's /tmp may hold the build tree, which
# the guest then sees read-only at its own path.
S=/run/talvo-vm
mkdir -p "$S" && cd "$S" || exit 1
failures=0
pass() { echo "PASS $1"; }
failed() {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}
t0=$(date +%s.%N)
stamp() { awk -v s="$t0" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }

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
log_has() { grep -q -- "$2" "$1"; }

# stream_verdict COUNT <CANDUMP-LINES: nothing when the lines carry cangen -D i's counter
# 0..COUNT-1 once each and in order; else what is wrong, with loss, duplication and reordering
# told apart (a reordered stream is complete, and its cause is another than a lost one's).
# -D i: the 8 data bytes are a little-endian counter from 0 (its low 4 bytes suffice).
stream_verdict() {
    awk -v n="$1" '
        function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
        {
            v = hex($7 $6 $5 $4)
            if (seen[v]++) dup++
            if (NR > 1 && v < top) { if (!late++) first_late = "counter " v " came after " top " (line " NR ")" }
            if (NR == 1 || v > top) top = v
        }
        END {
            for (i = 0; i < n; i++) if (!(i in seen)) { if (missing < 8) gone = gone " " i; missing++ }
            if (NR == n && !dup && !missing && !late) exit
            printf "%d of %d frames arrived", NR, n
            if (missing) printf "; %d missing (first:%s)", missing, gone
            if (dup) printf "; %d duplicated", dup
            if (late) printf "; %d out of order (first: %s)", late, first_late
        }'
}

# ---- One processor for the kernel's tty work --------------------------------------------------
# slcan hands each batch the tty delivered to the input backlog of the processor the tty's work
# item ran on, and that item runs on any processor. When the host starves the guest, one
# processor's backlog can wait for its softirq thread while the next batch, on the other, is
# delivered: candump then sees every frame, but a batch late (seen here: 18 of 10,000). The
# bridge writes them in order; the test asks for the order it wrote, so the unbound work queues
# are kept on one processor. docs/linux.md says the same for users who need the order.
if ! echo 1 >/sys/devices/virtual/workqueue/cpumask; then
    echo "note: the unbound work queues could not be kept on processor 0: frames may be reordered under load"
fi

# ---- The emulator, driven line by line --------------------------------------------------------
# Through FIFOs on fixed descriptors, which subshells (pipelines, $(...)) share.
mkfifo $S/emu.in $S/emu.out
"$EMULATOR" --realtime --unlimited-bus <$S/emu.in >$S/emu.out 2>$S/emulator.err &
exec 7>$S/emu.in 8<$S/emu.out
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

daemon_pid=
start_daemon() {  # start_daemon LOG ARGS...
    local log=$1
    shift
    "$DAEMON" "$@" 2>"$log" &
    daemon_pid=$!
}
stop_daemon() {
    [ -n "$daemon_pid" ] || return 0
    kill -TERM "$daemon_pid" 2>/dev/null
    local rc=0
    wait "$daemon_pid" || rc=$?
    daemon_pid=
    return $rc
}

# ---- Without slcan in the kernel: a clear error -----------------------------------------------
emu add C0FFEE >/dev/null && emu add BEEF >/dev/null || failed plug "the emulator's modules"
"$DAEMON" C0FFEE:1 2>$S/noslcan.log
rc=$?
if [ $rc = 1 ] && log_has $S/noslcan.log "no slcan line discipline"; then
    pass "no slcan in the kernel: exit 1, $(tail -n 1 $S/noslcan.log)"
else
    failed "no slcan" "exit $rc, said: $(cat $S/noslcan.log)"
fi
busybox insmod "$MODULES/slcan.ko" || failed insmod "slcan"

# ---- Bad input -------------------------------------------------------------------------------
check_refused() {  # check_refused NAME EXIT TEXT ARGS...
    local name=$1 want=$2 text=$3
    shift 3
    timeout 20 "$DAEMON" "$@" 2>$S/bad.log
    local rc=$?
    if [ $rc = "$want" ] && log_has $S/bad.log "$text"; then
        pass "$name: exit $rc"
    else
        failed "$name" "exit $rc (wanted $want), said: $(cat $S/bad.log)"
    fi
}
check_refused "a module that is not there" 1 "module DEAD is not plugged in (plugged in: BEEF, C0FFEE)" DEAD:1
check_refused "port 3" 2 "a module has ports 1 and 2" C0FFEE:3
check_refused "a port named twice" 2 "named twice" C0FFEE:1 c0ffee:1
# A name someone else has: make one with a first daemon, then ask for it again.
start_daemon $S/first.log BEEF:1=taken0
if wait_until 20 is_up taken0; then
    check_refused "a name already taken" 1 "interface name taken0 is already taken" C0FFEE:1=taken0
else
    failed "a name already taken" "the first daemon made no interface: $(cat $S/first.log)"
fi
stop_daemon
wait_until 10 is_gone taken0 || failed "stop" "taken0 still there after SIGTERM"

# ---- The daemon for the scenarios -------------------------------------------------------------
start_daemon $S/daemon.log C0FFEE:1 C0FFEE:2
if wait_until 20 is_up tvc0ffee.1 && wait_until 20 is_up tvc0ffee.2; then
    pass "tvc0ffee.1 and tvc0ffee.2 up at $(stamp) s"
else
    failed "start" "interfaces not up: $(cat $S/daemon.log); $(ip -o link)"
fi
ip -d link show tvc0ffee.1 | grep -q "qlen 1000" && ip -d link show tvc0ffee.1 | grep -q "can " || failed "link type" "$(ip -d link show tvc0ffee.1)"

# ---- cansend on port 1, candump on port 2, and the local echo on port 1 -----------------------
timeout 20 candump -n 1 tvc0ffee.2 >$S/dump2.txt &
d2=$!
timeout 20 candump -n 1 tvc0ffee.1 >$S/dump1.txt &
d1=$!
if wait_until 10 has_receivers tvc0ffee.2 1 && wait_until 10 has_receivers tvc0ffee.1 1; then
    cansend tvc0ffee.1 123#DEADBEEF
    wait $d2
    wait $d1
    if grep -q 'tvc0ffee.2  123   \[4\]  DE AD BE EF' $S/dump2.txt; then
        pass "cansend on tvc0ffee.1 arrives in candump on tvc0ffee.2"
    else
        failed "cansend to candump" "candump printed: $(cat $S/dump2.txt)"
    fi
    if grep -q 'tvc0ffee.1  123   \[4\]  DE AD BE EF' $S/dump1.txt; then
        pass "the frame is seen by another socket on tvc0ffee.1 (local echo)"
    else
        failed "local echo" "candump on tvc0ffee.1 printed: $(cat $S/dump1.txt)"
    fi
else
    failed "cansend to candump" "candump never bound to the interfaces"
fi
# Extended and remote frames, the other way.
timeout 20 candump -n 2 tvc0ffee.1 >$S/dump-ext.txt &
d1=$!
if wait_until 10 has_receivers tvc0ffee.1 1; then
    cansend tvc0ffee.2 12345678#0102
    cansend tvc0ffee.2 7FF#R
    wait $d1
    if grep -q '12345678   \[2\]  01 02' $S/dump-ext.txt && grep -q '7FF   \[0\]  remote request' $S/dump-ext.txt; then
        pass "extended and remote frames from tvc0ffee.2 to tvc0ffee.1"
    else
        failed "extended and remote" "candump printed: $(cat $S/dump-ext.txt)"
    fi
fi

# ---- A stream: cangen -g 0, every frame counted and in order ---------------------------------
# cangen waits (poll on ENOBUFS) when the interface's queue is full: the daemon holds frames
# back while the module's transmit ring is full, and the kernel's queue stops the sender.
count=10000
# slcan hands the kernel what the tty delivered in one go, through the per-CPU input backlog,
# after counting it as received: a burst larger than the backlog (1000 by default) is dropped
# there, unseen by `ip -s link`, before any socket has it. Capture hosts raise it; so does this.
echo 100000 >/proc/sys/net/core/netdev_max_backlog
# candump's own socket queue is the one place here that a starved guest can overflow (the
# interface counts every frame it received): it gets room for the whole stream, and -d says
# when the socket dropped frames anyway, so a loss there is told apart from one of ours.
timeout 60 candump -d -r 33554432 -n $count -T 20000 tvc0ffee.2 >$S/stream-raw.txt &
d2=$!
if wait_until 10 has_receivers tvc0ffee.2 1; then
    s0=$(date +%s.%N)
    timeout 60 cangen tvc0ffee.1 -g 0 -p 1000 -I 321 -L 8 -D i -n $count
    grc=$?
    wait $d2
    drc=$?
    secs=$(awk -v s="$s0" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
    grep -v '^DROPCOUNT' $S/stream-raw.txt >$S/stream.txt
    verdict=$(stream_verdict $count <$S/stream.txt)
    if [ $grc = 0 ] && [ -z "$verdict" ]; then
        pass "cangen -g 0: $count frames in order, none lost, in $secs s"
    else
        failed "cangen stream" "cangen exit $grc, candump exit $drc, in $secs s; $verdict; per-CPU backlog drops (softnet_stat, 2nd column): $(cut -d' ' -f2 /proc/net/softnet_stat | tr '\n' ' '); candump's socket: $(grep '^DROPCOUNT' $S/stream-raw.txt | tail -1)"
    fi
fi
ip -s link show tvc0ffee.2 | sed 's/^/    /'

# ---- canplayer replays a log file --------------------------------------------------------------
awk 'BEGIN { for (i = 0; i < 200; i++) printf "(1700000000.%06d) can0 %03X#%02X%02X\n", i * 1000, 256 + i % 16, i % 256, int(i / 256) }' >$S/replay.log
echo "(1700000000.300000) can0 1ABCDEF0#R" >>$S/replay.log
timeout 30 candump -L -n 201 tvc0ffee.2 >$S/replayed.txt &
d2=$!
if wait_until 10 has_receivers tvc0ffee.2 1; then
    timeout 30 canplayer -I $S/replay.log tvc0ffee.1=can0
    prc=$?
    wait $d2
    # candump -L writes the same lines with the interface's name and its own times.
    if [ $prc = 0 ] && diff <(cut -d' ' -f3 $S/replay.log) <(cut -d' ' -f3 $S/replayed.txt) >$S/replay.diff; then
        pass "canplayer: 201 logged frames replayed on tvc0ffee.1 arrive on tvc0ffee.2 as logged"
    else
        failed "canplayer" "canplayer exit $prc; $(head -n 5 $S/replay.diff)"
    fi
fi

# ---- A log written by `talvo dump -f`, replayed by canplayer -----------------------------------
# The talvo command writes candump's log lines, with the port named as typed: a dump of BEEF's
# port 2 named tvbeef.2 replays on the daemon's tvc0ffee.1 with canplayer's mapping.
if [ -n "${CLI:-}" ] && [ -x "$CLI" ] && "$CLI" dump --help 2>&1 | grep -q -- '-f FILE'; then
    emu traffic BEEF 2 500 >/dev/null
    timeout 30 "$CLI" dump -f $S/cli.log -n 40 tvbeef.2
    drc=$?
    emu traffic BEEF 2 0 >/dev/null
    iface=$(head -n 1 $S/cli.log | cut -d' ' -f2)
    timeout 30 candump -L -n 40 tvc0ffee.2 >$S/cli-replayed.txt &
    d2=$!
    if [ $drc = 0 ] && [ "$iface" = tvbeef.2 ] && wait_until 10 has_receivers tvc0ffee.2 1; then
        timeout 30 canplayer -I $S/cli.log tvc0ffee.1=tvbeef.2
        prc=$?
        wait $d2
        if [ $prc = 0 ] && diff <(cut -d' ' -f3 $S/cli.log) <(cut -d' ' -f3 $S/cli-replayed.txt) >$S/cli.diff; then
            pass "talvo dump -f log of tvbeef.2 replayed by canplayer on tvc0ffee.1: 40 frames as logged"
        else
            failed "talvo log through canplayer" "canplayer exit $prc; $(head -n 5 $S/cli.diff)"
        fi
    else
        kill $d2 2>/dev/null
        failed "talvo log through canplayer" "dump exit $drc, log starts: $(head -n 2 $S/cli.log)"
    fi
else
    echo "SKIP talvo dump log through canplayer: this talvo command writes no log files (no dump -f)"
fi

# ---- candump and cansend at once, from separate processes -------------------------------------
timeout 30 candump -n 40 tvc0ffee.2 >$S/many2.txt &
a=$!
timeout 30 candump -n 40 tvc0ffee.1 >$S/many1.txt &
b=$!
if wait_until 10 has_receivers tvc0ffee.2 1 && wait_until 10 has_receivers tvc0ffee.1 1; then
    (for i in $(seq 0 19); do cansend tvc0ffee.1 "$(printf '%03X#%02X' $((0x200 + i)) "$i")"; done) &
    s1=$!
    (for i in $(seq 0 19); do cansend tvc0ffee.2 "$(printf '%03X#%02X' $((0x300 + i)) "$i")"; done) &
    s2=$!
    wait $s1 $s2 $a $b
    ok=1
    for f in $S/many1.txt $S/many2.txt; do
        # Each sender's 20 frames, in its order, on both interfaces (its own by the echo).
        for base in 2 3; do
            got=$(awk -v b="$base" '$2 ~ "^" b { printf "%s ", $2 }' "$f")
            want=$(for i in $(seq 0 19); do printf '%03X ' $((0x${base}00 + i)); done)
            [ "$got" = "$want" ] || { ok=0; echo "    $f, IDs ${base}xx: $got"; }
        done
    done
    [ $ok = 1 ] && pass "two cansend loops and two candumps at once: 40 frames each, in order" ||
        failed "concurrent" "frames missing or out of order"
fi

# ---- ip link ... bitrate reaches the module ------------------------------------------------------
ip link set tvc0ffee.1 down &&
    ip link set tvc0ffee.1 type can bitrate 250000 &&
    ip link set tvc0ffee.1 up
baud() { emu baud C0FFEE 1 | grep -q 'bitrate=250000'; }
if wait_until 10 baud && log_has $S/daemon.log "tvc0ffee.1: bit rate 250000"; then
    pass "ip link set tvc0ffee.1 type can bitrate 250000: the module's port 1 runs at 250000"
else
    failed "bitrate" "$(emu baud C0FFEE 1); $(tail -n 3 $S/daemon.log)"
fi

# ---- Unplug and plug in again ---------------------------------------------------------------------
emu remove C0FFEE >/dev/null
if wait_until 10 is_down tvc0ffee.1 && wait_until 10 is_down tvc0ffee.2 &&
    wait_until 10 log_has $S/daemon.log "module C0FFEE was unplugged"; then
    pass "unplugged: both interfaces down, the log says: $(grep 'was unplugged' $S/daemon.log)"
else
    failed "unplug" "$(ip -o link show tvc0ffee.1); $(tail -n 3 $S/daemon.log)"
fi
emu add C0FFEE >/dev/null
if wait_until 15 is_up tvc0ffee.1 && wait_until 15 is_up tvc0ffee.2; then
    pass "plugged in again: both interfaces up, $(grep "is back" $S/daemon.log | tail -n 1)"
    timeout 20 candump -n 1 tvc0ffee.2 >$S/again.txt &
    d2=$!
    if wait_until 10 has_receivers tvc0ffee.2 1; then
        cansend tvc0ffee.1 0AA#55
        wait $d2
        grep -q '0AA   \[1\]  55' $S/again.txt && pass "frames flow after the replug" ||
            failed "after replug" "candump printed: $(cat $S/again.txt)"
    fi
    emu baud C0FFEE 1 | grep -q 'bitrate=250000' && pass "the bit rate is set again after the replug" ||
        failed "bitrate after replug" "$(emu baud C0FFEE 1)"
else
    failed "replug" "$(ip -o link show tvc0ffee.1); $(tail -n 3 $S/daemon.log)"
fi

# ---- SIGTERM removes the interfaces and closes the module ----------------------------------------
stop_daemon
rc=$?
if [ $rc = 0 ] && is_gone tvc0ffee.1 && is_gone tvc0ffee.2; then
    pass "SIGTERM: exit 0, interfaces removed"
else
    failed "SIGTERM" "exit $rc; $(ip -o link)"
fi
# The module is free again: a new daemon opens it.
start_daemon $S/again.log C0FFEE:2=port2
wait_until 20 is_up port2 && pass "the module opens again after the daemon stopped" ||
    failed "reopen" "$(cat $S/again.log)"
kill -INT "$daemon_pid"
wait "$daemon_pid"
rc=$?
daemon_pid=
[ $rc = 0 ] && is_gone port2 && pass "SIGINT: exit 0, interface removed" || failed "SIGINT" "exit $rc"

echo "---- daemon log"
sed 's/^/    /' $S/daemon.log
emu quit >/dev/null
echo "scenarios done in $(stamp) s, $failures failed"
[ $failures = 0 ]
