#!/usr/bin/env bash
# talvo-socketcan's command line, without the kernel side: what it refuses, with which exit
# status and message, before it touches a module or an interface.
#   daemon_usage_test.sh PROGRAM
set -u
daemon=$1
failures=0
# expect EXIT TEXT ARGS...: runs the daemon and checks its exit status and a text it prints.
expect() {
    local want=$1 text=$2
    shift 2
    local out rc
    out=$(timeout 20 "$daemon" "$@" 2>&1)
    rc=$?
    if [ "$rc" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
        echo "FAIL: talvo-socketcan $*: exit $rc (wanted $want), printed:"
        echo "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok: talvo-socketcan $* -> $rc: $(head -n 1 <<<"$out")"
    fi
}
expect 0 "usage: talvo-socketcan [--bitrate N] [--sample-point F]" --help
expect 0 "MODULE:PORT[=IFNAME]" -h
expect 2 "no port given"
expect 2 "a module has ports 1 and 2" C0FFEE:3
expect 2 "a module has ports 1 and 2" C0FFEE:0
expect 2 "expected MODULE:PORT" C0FFEE
expect 2 "is not a serial number" XYZ:1
expect 2 "is not a serial number" 123456789:1
expect 2 "is named twice" C0FFEE:1 0xc0ffee:1
expect 2 "interface name can0 is given twice" C0FFEE:1=can0 BEEF:1=can0
expect 2 "is no interface name" C0FFEE:1=a/b
expect 2 "is no interface name" C0FFEE:1=0123456789abcdef
expect 2 "expected bit/s from 1 to 1000000" --bitrate 0 C0FFEE:1
expect 2 "expected bit/s from 1 to 1000000" --bitrate 2000000 C0FFEE:1
expect 2 "--bitrate needs a value" --bitrate
expect 2 "in steps of 0.001" --sample-point 0.8755 C0FFEE:1
expect 2 "in steps of 0.001" --sample-point=1 C0FFEE:1
expect 2 "unknown option --verbose" --verbose C0FFEE:1
# No converter on a build machine: the module is not there, and nothing was made.
expect 1 "module C0FFEE is not" --bitrate=250000 --sample-point=0.875 C0FFEE:1
# The other forms the daemon has always taken get that far too: a serial number after 0x, a
# sample point without its leading zero or with zeros after the third decimal, leading zeros.
expect 1 "module C0FFEE is not" --sample-point .875 0xC0FFEE:1
expect 1 "module C0FFEE is not" --bitrate 0500000 --sample-point=0.87500 C0FFEE:2
[ $failures = 0 ] && echo "all cases passed" || echo "$failures case(s) failed"
[ $failures = 0 ]
