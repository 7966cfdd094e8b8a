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
# shellcheck source=../vm/vm-guest-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/vm-guest-lib.sh"
t0=$(date +%s.%N)
stamp() { awk -v s="$t0" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }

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
emu_start "$EMULATOR" --realtime --unlimited-bus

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

# ---- Scenarios of the bridge under stress (each a function, called further down) ---------------
# sysfs statistics of an interface.
stat_of() { cat "/sys/class/net/$1/statistics/$2" 2>/dev/null || echo 0; }
# The module's count of frames it received on a port (talvo-emulator's stats).
module_rx() { emu stats "$1" | tr ' ' '\n' | sed -n "s/^rx$2=//p"; }
# The daemon's last totals of frames lost on an interface: "DROPPED MISSED", where DROPPED
# counts those the library's ring had no room for and those too late to pass on.
lost_totals() {
    grep "$2: lost since the last report" "$1" | tail -n 1 |
        sed -n 's/.* in all \([0-9]*\) dropped, \([0-9]*\) missed, [0-9]* to send, \([0-9]*\) too late.*/\1 \3 \2/p' |
        awk '{ print $1 + $2, $3 }'
}
# The frames a --vcan daemon's log counts as dropped at its socket, summed over its lines.
socket_lost() {
    sed -n 's/.* \([0-9]*\) frames from the interface (the daemon.s socket was full.*/\1/p' "$1" |
        awk '{ n += $1 } END { print n + 0 }'
}
seconds_between() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.2f", e - s }'; }

# Every frame the module counted on tvc0ffee.2 while STRESS ran either reached the interface or
# is counted as lost in the daemon's log: check_accounted NAME RATE STRESS...
check_accounted() {
    local name=$1 rate=$2
    shift 2
    local rx0 over0 sent0 rx1 over1 sent1 got
    rx0=$(stat_of tvc0ffee.2 rx_packets) over0=$(stat_of tvc0ffee.2 rx_over_errors)
    local lost0
    lost0=$(lost_totals $S/daemon.log tvc0ffee.2)
    sent0=$(module_rx C0FFEE 2)
    emu traffic C0FFEE 2 "$rate" >/dev/null
    sleep 1.5
    "$@"
    sleep 1.5
    emu traffic C0FFEE 2 0 >/dev/null
    sent1=$(module_rx C0FFEE 2)
    # The module's last second is asked for twice a second: give the estimate 3 s to see it, and
    # the log its once-a-second line. The count must then hold for 3 s: the estimate counts a
    # loss once the second after it was compared too, and what it adds after the balance was
    # first reached belongs to this loss, not to the next scenario's (which took it for a false
    # miss of 20 to 40 frames when it came after that one's start).
    local want=$((sent1 - sent0)) d=0 m=0 d0=0 m0=0 deadline=$(($(date +%s) + 12)) held=0
    [ -n "$lost0" ] && read -r d0 m0 <<<"$lost0"
    while :; do
        rx1=$(stat_of tvc0ffee.2 rx_packets) over1=$(stat_of tvc0ffee.2 rx_over_errors)
        got=$(lost_totals $S/daemon.log tvc0ffee.2)
        [ -n "$got" ] && read -r d m <<<"$got"
        d=$((d - d0)) m=$((m - m0))
        local shortfall=$((want - (rx1 - rx0) - d - m))
        # An estimate: the frames of about 10 ms at the rate and a little for the stream's
        # tail; when the module's seconds are not yet pinned down (the rate has not changed
        # since the stream began), up to a fifth of the loss more.
        local lost=$((want - (rx1 - rx0)))
        local slack=$((rate / 100 + 40 + lost / 5))
        if [ ${shortfall#-} -le $slack ] && { [ $((want - (rx1 - rx0))) -le $slack ] || [ $over1 -gt $over0 ]; }; then
            [ "$held" != 0 ] || held=$(date +%s.%N)
            if [ "$(seconds_between "$held" "$(date +%s.%N)" | cut -d. -f1)" -ge 3 ]; then
                pass "$name: of $want frames the module counted, $((rx1 - rx0)) reached tvc0ffee.2, $d dropped or too late and about $m missed are logged (off by $shortfall), overruns +$((over1 - over0))"
                return 0
            fi
        else
            held=0
        fi
        if [ "$(date +%s)" -ge $deadline ]; then
            failed "$name" "the module counted $want frames, tvc0ffee.2 received $((rx1 - rx0)), the log counts $d dropped and $m missed: $shortfall unaccounted for (slack $slack); overruns +$((over1 - over0)); log: $(grep 'tvc0ffee.2: lost' $S/daemon.log | tail -n 2)"
            return 1
        fi
        sleep 0.5
    done
}

stop_for_a_moment() {  # the daemon gets no processor at all for 0.3 s
    kill -STOP "$daemon_pid"
    sleep 0.3
    kill -CONT "$daemon_pid"
}
cpu_hogs() {  # cpu_hogs COUNT SECONDS [NICE]: busy loops beside the daemon (ordinary priority)
    # Started by a shell of their own niceness: at -19 the first ones would otherwise keep an
    # ordinary shell from starting the rest, and the run would last seconds longer.
    nice -n "${3:-0}" bash -c 'for i in $(seq "$1"); do timeout "$2" sh -c "while :; do :; done" & done; wait' _ "$1" "$2" 2>/dev/null
}

scenario_losses_are_counted() {
    check_accounted "daemon stopped for 0.3 s at 5000 frames/s" 5000 stop_for_a_moment
    check_accounted "16 CPU hogs at nice -19 for 4 s, 5000 frames/s" 5000 cpu_hogs 16 4 -19
}

# After an overload the interface carries fresh frames again at once: the module floods port 2
# beyond what the kernel side takes while 4 busy loops compete for the processors, and a frame
# sent on port 1 a second after the flood has to come through on tvc0ffee.2 within a second:
# the oldest of a backlog beyond the daemon's limit are dropped, not passed on first.
scenario_overload_recovers() {
    local rate=150000 over0 began
    over0=$(stat_of tvc0ffee.2 rx_over_errors)
    began=$(date +%s)
    timeout 60 candump -t a -n 1 tvc0ffee.2,7AB:7FF >$S/fresh.txt &
    local d2=$!
    timeout 60 candump tvc0ffee.2 >/dev/null &
    local sink=$!
    # The filtered one is listed among the receivers with a filter.
    wait_until 10 has_receivers tvc0ffee.2 1 && wait_until 10 grep -q " tvc0ffee.2 " /proc/net/can/rcvlist_fil ||
        { failed overload "candump never bound"; kill $d2 $sink; return; }
    # Busy through the flood and the fresh frame's way.
    cpu_hogs 4 7 &
    local hogs=$!
    emu traffic C0FFEE 2 $rate >/dev/null
    local i
    for i in 1 2 3 4; do
        sleep 1
        echo "    flood +${i}s: rx_packets $(stat_of tvc0ffee.2 rx_packets), module rx2 $(module_rx C0FFEE 2), overruns $(stat_of tvc0ffee.2 rx_over_errors)"
    done
    emu traffic C0FFEE 2 0 >/dev/null
    sleep 1
    (for i in $(seq 20); do
        echo "    after +${i}s: rx_packets $(stat_of tvc0ffee.2 rx_packets), module rx2 $(module_rx C0FFEE 2), overruns $(stat_of tvc0ffee.2 rx_over_errors), $(top -b -n 1 | sed -n '8,11p' | awk '{printf "%s %s%%; ", $12, $9}')"
        sleep 1
    done) &
    local mon=$!
    local sent
    sent=$(date +%s.%N)
    cansend tvc0ffee.1 7AB#F2E5
    wait $d2
    kill $mon 2>/dev/null
    kill $sink 2>/dev/null
    wait $sink 2>/dev/null
    wait $hogs
    local arrived
    arrived=$(sed -n 's/^ *(\([0-9.]*\)).*7AB.*/\1/p' $S/fresh.txt | head -n 1)
    # The bound: 1 s. The frame comes behind at most the daemon's backlog limit (20,000 frames)
    # and what the pty and the kernel hold; before the limit it came behind all that the ring
    # held (up to 102,399 frames: 3.1 s in a guest pinned to two loaded cores).
    if [ -n "$arrived" ] && awk -v s="$sent" -v a="$arrived" 'BEGIN { exit !(a - s < 1.0) }'; then
        pass "overload at $rate frames/s for 4 s beside 4 busy loops: a frame sent 1 s after it arrived $(seconds_between "$sent" "$arrived") s later; overruns +$(($(stat_of tvc0ffee.2 rx_over_errors) - over0)) (one per event)"
    else
        failed overload "the fresh frame ${arrived:+took $(seconds_between "$sent" "$arrived") s}${arrived:-never arrived}; candump: $(head -c 300 $S/fresh.txt); log: $(grep 'tvc0ffee.2: lost' $S/daemon.log | tail -n 2)"
    fi
    # Error output is bounded: at most ten error lines a second, however many frames were lost.
    local lines=$(($(stat_of tvc0ffee.2 rx_over_errors) - over0)) took=$(($(date +%s) - began + 1))
    [ $lines -le $((10 * took + 2)) ] || failed "overrun lines" "$lines error lines in $took s"
    # The log says what was lost since its last line: the lines add up to its totals.
    awk '/tvc0ffee.2: lost since the last report/ {
            if (match($0, / [0-9]+ received frames dropped/)) { s = substr($0, RSTART + 1); sum += s + 0 }
            if (match($0, / [0-9]+ received frames too late/)) { s = substr($0, RSTART + 1); late += s + 0 }
            if (match($0, /in all [0-9]+ dropped/)) { t = substr($0, RSTART + 7); total = t + 0 }
            if (match($0, /[0-9]+ too late$/)) { t = substr($0, RSTART); lateTotal = t + 0 } }
         END { if (sum != total || late != lateTotal) { print "the lines say " sum " dropped and " late " too late, their totals " total " and " lateTotal; exit 1 } }' $S/daemon.log >$S/sum.txt &&
        pass "the drop log's lines add up to its totals ($(grep -c 'tvc0ffee.2: lost' $S/daemon.log) lines)" ||
        failed "drop log" "$(cat $S/sum.txt)"
}

# A second daemon for a module the first holds is told who holds it.
scenario_holder_named() {
    timeout 20 "$DAEMON" C0FFEE:1=second0 2>$S/second.log
    local rc=$?
    if [ $rc = 1 ] && log_has $S/second.log "process $daemon_pid (talvo-socketcan) holds it"; then
        pass "a second daemon for C0FFEE: exit 1, $(cat $S/second.log)"
    else
        failed "holder named" "exit $rc, said: $(cat $S/second.log)"
    fi
}

hidraw_of() { grep -l "HID_UNIQ=$1\$" /sys/class/hidraw/*/device/uevent 2>/dev/null | head -n 1 | cut -d/ -f5; }

# A scan in another program at the moment of the start (its probe holds a shared lock for a
# moment) does not make the start fail.
scenario_start_during_a_probe() {
    local node
    node=$(hidraw_of BEEF)
    [ -n "$node" ] || { failed "start during a probe" "no hidraw node for BEEF"; return; }
    local main=$daemon_pid
    flock -s "/dev/$node" sleep 0.2 &
    local probe=$!
    sleep 0.05
    start_daemon $S/probe.log --up BEEF:1=probe1
    if wait_until 20 is_up probe1; then
        pass "a start while another program probes BEEF ($node, a shared lock for 0.2 s) succeeds"
    else
        failed "start during a probe" "$(cat $S/probe.log)"
    fi
    wait $probe
    stop_daemon
    daemon_pid=$main
}

# The way of a native CAN adapter: interfaces start down with the port's rate, `ip link set IF
# up type can bitrate N` works, and a stop after it is prompt and leaves the kernel content.
scenario_gs_usb_way() {
    local main=$daemon_pid
    start_daemon $S/gs.log BEEF:2
    if ! wait_until 20 log_has $S/gs.log "tvbeef.2: module BEEF port 2, down"; then
        failed "gs_usb way" "$(cat $S/gs.log)"
        stop_daemon
        daemon_pid=$main
        return
    fi
    local rate
    rate=$(emu baud BEEF 2 | sed -n 's/.*bitrate=\([0-9]*\).*/\1/p')
    if is_down tvbeef.2 && ip -details link show tvbeef.2 | grep -Eq "bitrate $rate( |\$)"; then
        pass "started down, ip -details shows the port's bit rate $rate"
    else
        failed "start down with the port's rate" "$(ip -details link show tvbeef.2)"
    fi
    if ip link set tvbeef.2 up type can bitrate 250000 2>$S/ip.err && wait_until 10 is_up tvbeef.2 &&
        wait_until 10 baud_is BEEF 2 250000; then
        pass "ip link set tvbeef.2 up type can bitrate 250000: up, the module's port 2 runs at 250000"
    else
        failed "ip link set up type can bitrate" "$(cat $S/ip.err); $(emu baud BEEF 2); $(ip -details link show tvbeef.2)"
    fi
    dmesg -C 2>/dev/null
    local t0 t1 rc=0
    t0=$(date +%s.%N)
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || rc=$?
    t1=$(date +%s.%N)
    daemon_pid=$main
    local took
    took=$(seconds_between "$t0" "$t1")
    # The goal is 300 ms; an emulated processor on a loaded machine gets a second.
    if [ $rc = 0 ] && awk -v t="$took" 'BEGIN { exit !(t < 1.0) }' && ! dmesg 2>/dev/null | grep -q "failed to send close command"; then
        pass "SIGTERM after a bit rate change: stopped in $took s, the kernel logged no failed close"
    else
        failed "stop after a bit rate change" "exit $rc in $took s; dmesg: $(dmesg 2>/dev/null | grep -i slcan | tail -n 3)"
    fi
}
baud_is() { emu baud "$1" "$2" | grep -q "bitrate=$3 "; }

# Host to module, through the bridge and through the library alone, in this VM: printed, not
# judged (an emulated processor's rates say little about a real one's).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
tx_of() { emu stats "$1" | tr ' ' '\n' | sed -n "s/^tx$2=//p"; }
sent_since() { [ $(($(tx_of "$1" "$2") - $3)) -ge "$4" ]; }  # MODULE PORT BEFORE COUNT
rate_of() { awk -v n="$1" -v s="$2" -v e="$3" 'BEGIN { printf "%.0f", n / (e - s) }'; }
# steady_rate MODULE PORT COUNT COMMAND...: runs COMMAND (which sends COUNT frames to the
# module's port) in the background and prints the frames per second the port transmitted
# between two looks, the first once a tenth of them went (start-up left out), the second once
# nine tenths did, and the daemon's share of a processor meanwhile. A look at the module's
# count takes a while in the emulated machine: the rate is taken between the counts seen.
steady_rate() {
    local module=$1 port=$2 n=$3 tx0 ta tb xa xb ca cb
    shift 3
    tx0=$(tx_of "$module" "$port")
    "$@" >/dev/null 2>&1 &
    local job=$!
    wait_until 30 sent_since "$module" "$port" "$tx0" $((n / 10))
    ta=$(date +%s.%N) xa=$(tx_of "$module" "$port") ca=$(cpu_ticks "$daemon_pid")
    wait_until 60 sent_since "$module" "$port" "$tx0" $((n * 9 / 10))
    tb=$(date +%s.%N) xb=$(tx_of "$module" "$port") cb=$(cpu_ticks "$daemon_pid")
    wait $job
    echo "$(rate_of $((xb - xa)) "$ta" "$tb") frames/s, the daemon at $(awk -v c=$((cb - ca)) -v hz="$(getconf CLK_TCK)" -v s="$ta" -v e="$tb" 'BEGIN { printf "%.0f", 100 * c / hz / (e - s) }') % of a processor"
}
scenario_measure_host_to_module() {
    local n=40000
    if [ -n "${CLI:-}" ] && [ -x "$CLI" ]; then
        echo "MEASURE host to module, the library alone (talvo gen -g 0 BEEF:1): $(steady_rate BEEF 1 $n timeout 60 "$CLI" gen -g 0 -n $n -I 123 -L 8 -D i BEEF:1)"
    fi
    echo "MEASURE host to module through the bridge (cangen -g 0 tvc0ffee.1): $(steady_rate C0FFEE 1 $n timeout 60 cangen tvc0ffee.1 -g 0 -p 1000 -n $n -I 123 -L 8 -D i)"
}

# --vcan: the faster kernel side. Frames cross, and host to module is measured as above.
scenario_vcan() {
    local main=$daemon_pid
    busybox insmod "$MODULES/vcan.ko" 2>/dev/null
    start_daemon $S/vcan.log --vcan --up BEEF:1=vbeef.1 BEEF:2=vbeef.2
    if ! wait_until 20 is_up vbeef.1 || ! wait_until 20 is_up vbeef.2; then
        failed "--vcan" "no interfaces: $(cat $S/vcan.log)"
        stop_daemon
        daemon_pid=$main
        return
    fi
    timeout 20 candump -n 2 vbeef.2 >$S/vcan-dump.txt &
    local d2=$!
    if wait_until 10 has_receivers vbeef.2 1; then
        cansend vbeef.1 123#DEADBEEF
        cansend vbeef.1 1ABCDEF0#R
        wait $d2
        if grep -q 'vbeef.2  123   \[4\]  DE AD BE EF' $S/vcan-dump.txt &&
            grep -q 'vbeef.2  1ABCDEF0   \[0\]  remote request' $S/vcan-dump.txt; then
            pass "--vcan: cansend on vbeef.1 arrives in candump on vbeef.2"
        else
            failed "--vcan frames" "candump printed: $(cat $S/vcan-dump.txt)"
        fi
    else
        kill $d2
        failed "--vcan frames" "candump never bound"
    fi
    # vcan does not hold a sender back: cangen sends all at once, the daemon's socket holds
    # them (16 MB, about 50,000 frames), and what did not fit is dropped, and logged.
    local n=40000
    echo "MEASURE host to module through the bridge with --vcan (cangen -g 0 vbeef.1): $(steady_rate BEEF 1 $n timeout 60 cangen vbeef.1 -g 0 -p 1000 -n $n -I 123 -L 8 -D i); $(grep 'vbeef.1: lost' $S/vcan.log | tail -n 1)"
    # Beyond what the socket holds, when cangen outruns the daemon: every frame either reaches
    # the module or is counted in the log as dropped at the daemon's socket. Whether any is
    # dropped depends on which of the two a loaded machine runs faster; the accounting holds
    # either way.
    local n=100000 tx0 logged0
    tx0=$(tx_of BEEF 1)
    logged0=$(socket_lost $S/vcan.log)
    timeout 60 cangen vbeef.1 -g 0 -n $n -I 123 -L 8 -D i
    accounted() { [ $(($(tx_of BEEF 1) - tx0 + $(socket_lost $S/vcan.log) - logged0)) -ge $n ]; }
    if wait_until 20 accounted; then
        local got=$(($(tx_of BEEF 1) - tx0)) dropped=$(($(socket_lost $S/vcan.log) - logged0))
        pass "--vcan: $n frames at once: $got reached the module, $dropped dropped at the daemon's socket and logged as such"
    else
        failed "--vcan drops" "of $n frames $(($(tx_of BEEF 1) - tx0)) reached the module and $(($(socket_lost $S/vcan.log) - logged0)) were logged as dropped; log: $(tail -n 3 $S/vcan.log)"
    fi
    stop_daemon
    local rc=$?
    daemon_pid=$main
    if [ $rc = 0 ] && is_gone vbeef.1 && is_gone vbeef.2; then
        pass "--vcan: SIGTERM removes the vcan interfaces"
    else
        failed "--vcan stop" "exit $rc; $(ip -o link show | grep vbeef)"
    fi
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
start_daemon $S/first.log --up BEEF:1=taken0
if wait_until 20 is_up taken0; then
    check_refused "a name already taken" 1 "interface name taken0 is already taken" C0FFEE:1=taken0
else
    failed "a name already taken" "the first daemon made no interface: $(cat $S/first.log)"
fi
stop_daemon
wait_until 10 is_gone taken0 || failed "stop" "taken0 still there after SIGTERM"

# ---- The daemon for the scenarios -------------------------------------------------------------
start_daemon $S/daemon.log --up C0FFEE:1 C0FFEE:2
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

# ---- The bridge under stress, and the ways of a native adapter -------------------------------
scenario_holder_named
scenario_start_during_a_probe
scenario_gs_usb_way
scenario_losses_are_counted
scenario_overload_recovers
scenario_measure_host_to_module
scenario_vcan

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
start_daemon $S/again.log --up C0FFEE:2=port2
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
