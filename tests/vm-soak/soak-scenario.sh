#!/bin/bash
# The soak through the real stack, run as root inside the VM of run-vm-soak.sh (chrooted into
# the host's root, so can-utils and iproute2 are the host's). talvo-emulator plugs in C0FFEE and
# BEEF through uhid; talvo-socketcan makes their ports tvc0ffee.1, tvc0ffee.2, tvbeef.1 and
# tvbeef.2. Then, for MINUTES:
#  - cangen on tvc0ffee.1 sends counter frames as fast as the path takes them (-g 0 -p: slcan's
#    back-pressure paces it); the module puts them on port 2, and candump on tvc0ffee.2 must get
#    every one of them once and in order, checked against candump's copy of what was sent on
#    tvc0ffee.1;
#  - BEEF's port 1 receives the module's generated frames (a sequence number in bytes 0-3, its
#    complement in 4-7) at 1,000 frames/s: candump on tvbeef.1 must see the numbers rise, with
#    gaps only where the interface counted an overrun;
#  - every other spell C0FFEE is unplugged (its uhid device destroyed) while the stream runs,
#    and plugged in again: what was sent and never came is lost to the unplug, and told apart;
#    the stream after the replug must be whole again.
# Before that, the daemon is killed with SIGKILL and started again: how soon the modules and
# the interfaces are back, and whether candump works on them.
#
# Environment: EMULATOR, DAEMON, MINUTES, MODULES (folder with slcan.ko).
set -u
S=/run/talvo-soak
mkdir -p "$S" && cd "$S" || exit 1
# shellcheck source=../vm/vm-guest-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/vm-guest-lib.sh"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
all_up() { for i in "$@"; do is_up "$i" || return 1; done; }
all_gone() { for i in "$@"; do is_gone "$i" || return 1; done; }
# Frames the daemon counted as lost to failed writes on tvc0ffee.1 so far (its log line).
lost_by_library() {
    sed -n 's/.*tvc0ffee\.1: lost since the last report:.* in all [0-9]* dropped, [0-9]* missed, \([0-9]*\) to send.*/\1/p' $S/daemon.log 2>/dev/null |
        awk '{ n = $1 } END { print n + 0 }'
}
dropcount() { grep -o 'total drops [0-9]*' "$1" | tail -n 1 | awk '{ print $3 + 0 }'; }
overruns() { ip -s -d link show "$1" 2>/dev/null | awk '/RX:/ { getline; print $5; exit }'; }
ifaces="tvc0ffee.1 tvc0ffee.2 tvbeef.1 tvbeef.2"
rx_packets() { cat "/sys/class/net/$1/statistics/rx_packets"; }
came_through() { [ "$(rx_packets tvc0ffee.2)" -ge "$1" ]; }

echo 1 >/sys/devices/virtual/workqueue/cpumask 2>/dev/null ||
    echo "note: the unbound work queues could not be kept on processor 0"
# The kernel's per-processor input backlog (1,000 frames by default) also carries the echo of
# every frame sent on tvc0ffee.1, which is the count of what was sent: a burst beyond it is
# dropped there (the interface's RX dropped), before candump sees it.
echo 100000 >/proc/sys/net/core/netdev_max_backlog

# --unlimited-bus: the host's stack is what is soaked. At a port's bit rate the module's own
# transmit queue would lose what cangen -g 0 sends beyond the bus's pace (the back-pressure of
# slcan and the library ends at the USB link), counted only in the emulator's stats.
emu_start "$EMULATOR" --realtime --unlimited-bus
daemon_pid=
start_daemon() {  # start_daemon LOG
    # --up: the interfaces come up at once, as they do after a replug.
    "$DAEMON" --up C0FFEE:1 C0FFEE:2 BEEF:1 BEEF:2 2>"$1" &
    daemon_pid=$!
}

emu add C0FFEE >/dev/null && emu add BEEF >/dev/null || failed plug "the emulator's modules"
busybox insmod "$MODULES/slcan.ko" || failed insmod slcan
start_daemon $S/daemon0.log
wait_until 60 all_up $ifaces || failed start "$(cat $S/daemon0.log)"

# ---- The daemon killed and started again ---------------------------------------------------
timeout 60 candump -D tvc0ffee.2 >$S/before-kill.txt 2>&1 &
old_dump=$!
wait_until 10 has_receivers tvc0ffee.2 1
t_kill=$(now_ms)
kill -KILL $daemon_pid
wait $daemon_pid 2>/dev/null
wait_until 30 all_gone $ifaces || failed "killed daemon" "its interfaces stayed: $(ip -o link)"
t_gone=$(now_ms)
start_daemon $S/daemon.log
if wait_until 60 all_up $ifaces; then
    t_up=$(now_ms)
    pass "daemon killed: interfaces gone after $((t_gone - t_kill)) ms, a new daemon had the modules and all four up $((t_up - t_gone)) ms later"
else
    failed "restart" "$(tail -n 5 $S/daemon.log)"
fi
timeout 20 candump -n 1 tvc0ffee.2 >$S/after-kill.txt &
new_dump=$!
if wait_until 10 has_receivers tvc0ffee.2 1; then
    cansend tvc0ffee.1 0AB#CD
    wait $new_dump
    grep -q '0AB   \[1\]  CD' $S/after-kill.txt && pass "a candump on the new interface gets frames" ||
        failed "after restart" "candump printed: $(cat $S/after-kill.txt)"
fi
sleep 0.5
if kill -0 $old_dump 2>/dev/null; then
    kill -INT $old_dump
    echo "note: the candump started before the kill still runs, but on the interface that went"
else
    echo "note: the candump started before the kill ended with it: $(tail -n 1 $S/before-kill.txt)"
fi
wait $old_dump 2>/dev/null

# ---- The soak ----------------------------------------------------------------------------------
# stream_check SENT RECEIVED ID: "sent received missing duplicated late" of the counter frames
# with that ID (cangen -D i: data bytes 0-3 little-endian count).
stream_check() {
    awk -v id="$3" -v sentfile="$1" '
        function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
        function count(line,   f, d) { split(line, f, " "); split(f[3], d, "#"); if (d[1] != id) return -1; return hex(substr(d[2], 7, 2) substr(d[2], 5, 2) substr(d[2], 3, 2) substr(d[2], 1, 2)) }
        BEGIN {
            while ((getline line < sentfile) > 0) { v = count(line); if (v >= 0) { sent[v] = 1; nsent++ } }
        }
        { v = count($0); if (v < 0) next; n++; if (seen[v]++) dup++; if (n > 1 && v < top) late++; if (n == 1 || v > top) top = v }
        END { missing = 0; for (v in sent) if (!(v in seen)) missing++; printf "%d %d %d %d %d\n", nsent, n, missing, dup, late }' "$2"
}
# gen_check FILE: "frames gaps gapframes backwards badcomplement" of the generator's frames.
gen_check() {
    awk '
        function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
        { split($3, d, "#"); if (d[1] != "100") next
          s = hex(substr(d[2], 7, 2) substr(d[2], 5, 2) substr(d[2], 3, 2) substr(d[2], 1, 2))
          c = hex(substr(d[2], 15, 2) substr(d[2], 13, 2) substr(d[2], 11, 2) substr(d[2], 9, 2))
          if (s + c != 4294967295) bad++
          n++
          if (n > 1) { if (s < last + 1) back++; else if (s > last + 1) { gaps++; gapframes += s - last - 1 } }
          last = s }
        END { printf "%d %d %d %d %d\n", n, gaps, gapframes, back, bad }' "$1"
}

# all_counters ID N: candump lines of the counter frames 0 to N-1 that cangen -D i sends.
all_counters() {
    awk -v id="$1" -v n="$2" 'BEGIN { for (c = 0; c < n; c++) printf "(0) tvc0ffee.1 %s#%02X%02X%02X%02X00000000\n", id, c % 256, int(c / 256) % 256, int(c / 65536) % 256, 0 }'
}

# health PID: "descriptors threads resident-kB" of a process.
health() {
    echo "$(ls /proc/$1/fd | wc -l) $(awk '/^Threads:/ { print $2 }' /proc/$1/status) $(awk '/^VmRSS:/ { print $2 }' /proc/$1/status)"
}
emulator_pid=$(pgrep -f -n "^$EMULATOR ")
read -r daemon_fds0 daemon_threads0 daemon_rss0 < <(health $daemon_pid)
read -r emu_fds0 emu_threads0 emu_rss0 < <(health "$emulator_pid")
end=$(($(date +%s) + MINUTES * 60))
spell=0
total_sent=0 total_received=0 total_unplug_lost=0 total_gen=0 unplugs=0
total_unread=0 total_unsent=0 total_echoed=0 total_module_tx1=0 total_module_rx2=0 total_gaps=0 total_gap_frames=0
while [ "$(date +%s)" -lt "$end" ]; do
    spell=$((spell + 1))
    unplug=$((spell % 2 == 0))
    tx=$S/s$spell.tx rx=$S/s$spell.rx gen=$S/s$spell.gen
    # -d: a frame the candump socket itself had no room for is reported, not silently missing;
    # -r: room for 8 MB of them, as a reader that falls behind under TCG needs.
    timeout 300 candump -d -r 8388608 -D -L tvc0ffee.1 >"$tx" 2>/dev/null &
    d1=$!
    timeout 300 candump -d -r 8388608 -D -L tvc0ffee.2 >"$rx" 2>/dev/null &
    d2=$!
    timeout 300 candump -d -r 8388608 -D -L tvbeef.1 >"$gen" 2>/dev/null &
    d3=$!
    wait_until 10 has_receivers tvc0ffee.1 1 && wait_until 10 has_receivers tvc0ffee.2 1 &&
        wait_until 10 has_receivers tvbeef.1 1 || failed "spell $spell" "candump did not start"
    overruns_before=$(overruns tvbeef.1)
    # Host frames the module's transmit queue had no room for (its port keeps to its bit rate).
    module_lost_before=$(emu_stat C0FFEE tx_lost1)
    emu traffic BEEF 1 1000 >/dev/null
    timeout 40 cangen tvc0ffee.1 -I 123 -L 8 -D i -g 0 -p 10 -n 20000 2>/dev/null &
    g1=$!
    lost_before=$(lost_by_library)
    if [ $unplug = 1 ]; then
        # While the stream runs, after 1,000 to 15,000 of its frames came through: how fast
        # they come depends on the machine, and an unplug after the stream tests nothing.
        wait_until 60 came_through $(($(rx_packets tvc0ffee.2) + 1000 + RANDOM % 14000)) ||
            failed "spell $spell" "the stream stalled before the unplug"
        # The reply counts what went with the module: host frames for port 1 it never read,
        # frames of port 2 for the host it never sent.
        removed=$(emu remove C0FFEE)
        unplugs=$((unplugs + 1))
        went_unread=$(echo "$removed" | tr ' ' '\n' | sed -n 's/^unread1=//p')
        went_unsent=$(echo "$removed" | tr ' ' '\n' | sed -n 's/^unsent2=//p')
        total_unread=$((total_unread + ${went_unread:-0}))
        total_unsent=$((total_unsent + ${went_unsent:-0}))
        module_tx1=$(echo "$removed" | tr ' ' '\n' | sed -n 's/^tx1=//p')
        module_rx2=$(echo "$removed" | tr ' ' '\n' | sed -n 's/^rx2=//p')
        total_module_tx1=$((total_module_tx1 + ${module_tx1:-0}))
        total_module_rx2=$((total_module_rx2 + ${module_rx2:-0}))
        sleep 1
        emu add C0FFEE >/dev/null
        wait_until 60 all_up tvc0ffee.1 tvc0ffee.2 || failed "spell $spell" "C0FFEE's interfaces did not come back"
        wait $g1 2>/dev/null
        # The stream after the replug must be whole again.
        timeout 40 cangen tvc0ffee.1 -I 124 -L 8 -D i -g 0 -p 10 -n 3000 2>/dev/null &
        g1=$!
    fi
    wait $g1 2>/dev/null
    g1_status=$?
    sleep 2  # what is on its way arrives
    emu traffic BEEF 1 0 >/dev/null
    sleep 1
    kill -INT $d1 $d2 $d3 2>/dev/null
    wait $d1 $d2 $d3 2>/dev/null
    overrun_count=$(($(overruns tvbeef.1) - overruns_before))
    module_lost=$(($(emu_stat C0FFEE tx_lost1) - ${module_lost_before:-0}))
    [ $unplug = 0 ] || module_lost=0  # a new module after the replug counts from 0

    read -r sent received missing dup late < <(stream_check "$tx" "$rx" 123)
    # Frames the kernel took from cangen (its echo): what entered the interface's queue.
    total_echoed=$((total_echoed + $(grep -c ' tvc0ffee\.1 12[34]#' "$tx")))
    # cangen ran to its end: it sent every counter from 0 to 19999, whatever candump's copy on
    # tvc0ffee.1 kept.
    if [ $unplug = 0 ] && [ "$g1_status" = 0 ]; then
        all_counters 123 20000 >"$tx.all"
        read -r sent received missing dup late < <(stream_check "$tx.all" "$rx" 123)
    fi
    rx_drops=$(dropcount "$rx")
    rx_drops=${rx_drops:-0}
    lost_write=$(($(lost_by_library) - lost_before))
    drops="candump socket drops: $(dropcount "$tx")/$(dropcount "$rx")/$(dropcount "$gen")"
    read -r gen_n gaps gap_frames back bad < <(gen_check "$gen")
    line="spell $spell: tvc0ffee.1 -> .2 $received of $sent"
    [ "$dup" = 0 ] && [ "$late" = 0 ] || failed "spell $spell" "$dup frames twice, $late out of order"
    if [ $unplug = 1 ]; then
        ref=$tx
        if [ "$g1_status" = 0 ]; then
            all_counters 124 3000 >"$tx.all"
            ref=$tx.all
        fi
        read -r sent2 received2 missing2 dup2 late2 < <(stream_check "$ref" "$rx" 124)
        line="$line ($missing lost to the unplug; the module took $went_unread unread and $went_unsent unsent with it), after the replug $received2 of $sent2"
        [ "$missing2" -le "$rx_drops" ] && [ "$dup2" = 0 ] && [ "$late2" = 0 ] ||
            failed "spell $spell" "after the replug: $missing2 missing, $dup2 twice, $late2 late"
        total_unplug_lost=$((total_unplug_lost + missing))
        total_sent=$((total_sent + sent + sent2))
        total_received=$((total_received + received + received2))
    else
        [ "$missing" -le $((lost_write + rx_drops + module_lost)) ] ||
            failed "spell $spell" "$missing of $sent frames never came without an unplug; counted: $lost_write lost to failed writes, $module_lost by the module's queue, $rx_drops by candump's socket"
        line="$line, $missing missing ($lost_write counted lost to failed writes, $module_lost by the module's transmit queue, $rx_drops by candump's socket)"
        total_sent=$((total_sent + sent))
        total_received=$((total_received + received))
    fi
    line="$line; $drops; tvbeef.1 generator $gen_n frames, $gap_frames missing in $gaps gaps, $overrun_count overruns counted"
    echo "$line"
    [ "$back" = 0 ] && [ "$bad" = 0 ] || failed "spell $spell" "generator: $back went back, $bad corrupt"
    total_gen=$((total_gen + gen_n))
    total_gaps=$((total_gaps + gaps)) total_gap_frames=$((total_gap_frames + gap_frames))
    [ "$sent" -gt 0 ] || failed "spell $spell" "nothing was sent"
done

# The kernel's side of tvc0ffee.1, while it is there: the frames its queue handed to slcan
# (tc's count; an interface that goes down drops what its queue still holds, and counts it
# nowhere: the echo had them), the frames slcan wrote to the daemon's pty, and what it dropped.
qdisc_sent=$(tc -s qdisc show dev tvc0ffee.1 | awk '/Sent/ { print $4; exit }')
tx_packets=$(cat /sys/class/net/tvc0ffee.1/statistics/tx_packets)
tx_dropped=$(cat /sys/class/net/tvc0ffee.1/statistics/tx_dropped)
read -r daemon_fds1 daemon_threads1 daemon_rss1 < <(health $daemon_pid)
read -r emu_fds1 emu_threads1 emu_rss1 < <(health "$emulator_pid")
echo "health (before the spells / after): talvo-socketcan $daemon_fds0 / $daemon_fds1 descriptors, $daemon_threads0 / $daemon_threads1 threads, $daemon_rss0 / $daemon_rss1 kB resident; talvo-emulator $emu_fds0 / $emu_fds1 descriptors, $emu_threads0 / $emu_threads1 threads, $emu_rss0 / $emu_rss1 kB resident"
[ "$daemon_fds0" = "$daemon_fds1" ] && [ "$daemon_threads0" = "$daemon_threads1" ] ||
    failed "daemon health" "descriptors $daemon_fds0 -> $daemon_fds1, threads $daemon_threads0 -> $daemon_threads1"
echo "---- interface counters"
ip -s -d link show tvc0ffee.1 2>/dev/null | sed 's/^/    /'
ip -s -d link show tvc0ffee.2 2>/dev/null | sed 's/^/    /'
tc -s qdisc show dev tvc0ffee.1 | sed 's/^/    /'
kill -TERM $daemon_pid
wait $daemon_pid
rc=$?
[ $rc = 0 ] || failed "daemon" "exit $rc"
# A figure of the daemon's closing line for an interface: the number before the words given.
removed_figure() { sed -n "s/.*$1: removed; .* \([0-9]*\) $2.*/\1/p" $S/daemon.log | tail -n 1; }
away=$(removed_figure tvc0ffee.1 "lost while the module was away")
library1=$(removed_figure tvc0ffee.1 "dropped by the library")
closes1=$(removed_figure tvc0ffee.1 "dropped by the closes")
library2=$(removed_figure tvc0ffee.2 "dropped by the library")
closes2=$(removed_figure tvc0ffee.2 "dropped by the closes")
missed2=$(removed_figure tvc0ffee.2 "lost before it,")
late2=$(removed_figure tvc0ffee.2 "too late to pass on")
to_bus=$(sed -n 's/.*tvc0ffee\.1: removed; \([0-9]*\) frames to the bus.*/\1/p' $S/daemon.log | tail -n 1)
bad_lines=$(removed_figure tvc0ffee.1 "lines that were no frame")
# What the kernel lost at the downs, which it counts nowhere: frames it took from cangen (their
# echo; the 0AB frame after the daemon's restart went the same way) that never reached the
# daemon, which counts every frame it reads from the pty (to the module, lost while it was away,
# or a line that was no frame). Of those, tc's count says how many were still in the
# interface's queue, which the down empties; the others had left it, and went with the frame
# slcan held for the pty, which its close overwrites with its close command, or with the one the
# queue had taken back from a busy slcan.
daemon_read=$((${to_bus:-0} + ${away:-0} + ${bad_lines:-0}))
kernel_lost=$((total_echoed + 1 - daemon_read))
queue_dropped=$((total_echoed + 1 - ${qdisc_sent:-0}))
counted=$((${away:-0} + ${library1:-0} + ${closes1:-0} + ${library2:-0} + ${closes2:-0} + ${late2:-0} + total_unread + total_unsent + kernel_lost))
echo "soak: $spell spells, $unplugs unplugs; tvc0ffee.1 -> .2: $total_received of $total_sent frames, $total_unplug_lost lost to unplugs, none otherwise; tvbeef.1: $total_gen generated frames"
echo "lost to unplugs $total_unplug_lost; counted: ${away:-?} by the daemon (while the module was away), ${library1:-?} + ${library2:-?} by the library (failed writes, a full receive ring), ${closes1:-?} + ${closes2:-?} left in the library's rings at the closes, ${late2:-?} too late to pass on (the daemon's backlog limit), $total_unread + $total_unsent by the module (unread, unsent when it went), $kernel_lost by the kernel at the downs ($((total_echoed + 1)) echoed, $daemon_read read by the daemon; tc -s qdisc: $qdisc_sent sent, so $queue_dropped still in the queue, $((kernel_lost - queue_dropped)) taken from it); not counted: $((total_unplug_lost - counted))"
echo "the modules C0FFEE: $((total_module_tx1 + $(emu_stat C0FFEE tx1))) frames from the host on port 1, $((total_module_rx2 + $(emu_stat C0FFEE rx2))) received on port 2"
echo "also: slcan wrote $tx_packets frames to the pty (tx_dropped $tx_dropped), the daemon read ${bad_lines} lines that were no frame, estimated ${missed2:-?} lost before the library on tvc0ffee.2"
# uhid queues the reports hidraw takes for the device (32 at most), until the kernel has taken
# the device away: what comes on top while the emulator is in its destroy is dropped, and the
# kernel logs each report so dropped, whose frames (30 at most) no one can count. A report the
# library wrote has its frames counted as sent.
uhid_full=$(dmesg | grep -c 'Output queue is full')
uncounted=$((total_unplug_lost - counted))
echo "uhid dropped $uhid_full reports of the unplugged device (the kernel's log): $uncounted frames are not counted otherwise"
[ "$uncounted" -ge 0 ] && [ "$uncounted" -le $((30 * uhid_full)) ] ||
    failed "accounting" "$total_unplug_lost frames lost to unplugs, $counted counted, $uhid_full reports dropped by uhid"
# The generator's frames lost on tvbeef.1 (never unplugged) were lost before the library, in
# the system's 64-report buffer while the reader waited for a processor, which only the
# library's estimate from the module's counts sees, a second or two later (so the run's end,
# not each spell, is where it is compared), and with a grain of the frames of about 10 ms of
# traffic: 10 at 1,000 frames/s, allowed twice for each gap.
gen_dropped=$(removed_figure tvbeef.1 "dropped by the library")
gen_missed=$(removed_figure tvbeef.1 "lost before it")
gen_late=$(removed_figure tvbeef.1 "too late to pass on")
gen_counted=$((${gen_dropped:-0} + ${gen_missed:-0} + ${gen_late:-0}))
echo "tvbeef.1: $total_gap_frames generator frames missing in $total_gaps gaps; counted: ${gen_dropped:-?} dropped by the library, about ${gen_missed:-?} lost before it, ${gen_late:-?} too late to pass on"
[ "$total_gap_frames" -le $((gen_counted + 20 * total_gaps)) ] && { [ "$total_gaps" = 0 ] || [ "$gen_counted" -gt 0 ]; } ||
    failed "generator" "$total_gap_frames frames missing in $total_gaps gaps, $gen_counted counted"
echo "---- the kernel on uhid and hid"
dmesg | grep -i -E 'uhid|hid' | tail -n 10 | sed 's/^/    /'
echo "---- daemon log"
sed 's/^/    /' $S/daemon.log
emu quit >/dev/null
echo "soak done, $failures failed"
[ $failures = 0 ]
