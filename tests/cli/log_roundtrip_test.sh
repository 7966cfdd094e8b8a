#!/usr/bin/env bash
# dump -L's log lines read by Debian's log2asc and log2long unchanged, and played back by replay:
# the same frames arrive again.
#
#   log_roundtrip_test.sh TALVO_BINARY
# log2asc, log2long and asc2log come with Debian's can-utils; they read files without any CAN
# interface.
set -euo pipefail
talvo=$1
for tool in log2asc log2long asc2log; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found: install Debian's can-utils" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

frames=(123#DEADBEEF 12345678#00 123#R 7FF#R3 7FF# 001#1122334455667788 1FFFFFFF#0102)
"$talvo" --virtual=C0FFEE send C0FFEE:1 "${frames[@]}" then dump -L -n ${#frames[@]} C0FFEE:2 \
  >"$work/dump.log" 2>"$work/err" || fail "talvo dump -L: $(cat "$work/err")"
echo "== the log"
cat "$work/dump.log"
grep -Evq '^\([0-9]{10}\.[0-9]{6}\) C0FFEE:2 [0-9A-F]+#' "$work/dump.log" &&
  fail "a line is not in candump's log format"

# log2asc: the channel number from the interface's place among the arguments, the time
# relative to the first frame.
log2asc -I "$work/dump.log" C0FFEE:1 C0FFEE:2 >"$work/asc" 2>"$work/err" ||
  fail "log2asc: exit status $?: $(cat "$work/err")"
sed -n '4,$p' "$work/asc" | sed -E 's/^ +[0-9]+\.[0-9]{6} //' >"$work/asc.frames"
cat >"$work/asc.expected" <<'END'
2  123             Rx   d 4 DE AD BE EF
2  12345678x       Rx   d 1 00
2  123             Rx   r 0
2  7FF             Rx   r 3
2  7FF             Rx   d 0
2  1               Rx   d 8 11 22 33 44 55 66 77 88
2  1FFFFFFFx       Rx   d 2 01 02
END
diff -u "$work/asc.expected" "$work/asc.frames" || fail "log2asc read the log otherwise"

log2long <"$work/dump.log" >"$work/long" 2>"$work/err" || fail "log2long: $(cat "$work/err")"
sed -E 's/^\([0-9.]+\) +//; s/ +$//' "$work/long" >"$work/long.frames"
cat >"$work/long.expected" <<'END'
C0FFEE:2       123   [4]  DE AD BE EF               '....'
C0FFEE:2  12345678   [1]  00                        '.'
C0FFEE:2       123   [0]  remote request
C0FFEE:2       7FF   [3]  remote request
C0FFEE:2       7FF   [0]                            ''
C0FFEE:2       001   [8]  11 22 33 44 55 66 77 88   '."3DUfw.'
C0FFEE:2  1FFFFFFF   [2]  01 02                     '..'
END
diff -u "$work/long.expected" "$work/long.frames" || fail "log2long read the log otherwise"

# Played back onto port 1 (canplayer's order: the port written, then the log's interface), the
# frames arrive on port 2 as they were logged.
"$talvo" --virtual=C0FFEE replay -I "$work/dump.log" C0FFEE:1=C0FFEE:2 then \
  dump -L -n ${#frames[@]} C0FFEE:2 >"$work/again.log" 2>"$work/err" ||
  fail "talvo replay: $(cat "$work/err")"
diff -u <(cut -d' ' -f2- "$work/dump.log") <(cut -d' ' -f2- "$work/again.log") ||
  fail "the replayed frames differ"
# The ASC file back into a log by asc2log, which names the interface after the ASC channel
# (can1 for channel 2) and adds a direction after the frame: replay takes that file too.
asc2log -I "$work/asc" -O "$work/back.log" 2>"$work/err" || fail "asc2log: $(cat "$work/err")"
"$talvo" --virtual=C0FFEE replay -I "$work/back.log" can1=C0FFEE:1 then \
  dump -L -n ${#frames[@]} C0FFEE:2 >"$work/back-again.log" 2>"$work/err" ||
  fail "talvo replay of asc2log's file: $(cat "$work/err")"
diff -u <(cut -d' ' -f3 "$work/dump.log") <(cut -d' ' -f3 "$work/back-again.log") ||
  fail "the frames of asc2log's file differ"
echo "log round trip through log2asc, log2long, asc2log and replay: passed"
