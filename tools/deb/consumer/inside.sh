#!/bin/sh
# The consumer test proper, run as root in a fresh Debian root that has only the consumer's
# tools (compiler, cmake, pkg-config, python3-can, udev, and systemd for its unit check):
# install the packages with dpkg -i, use every one of them as a user would, remove them and
# check that nothing is left.
#   inside.sh DEBDIR HERE    (HERE: the directory of this script)
set -eu
debs=$1
here=$2
work=$(mktemp -d)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
emulated=/usr/lib/$triplet/talvo-emulated
step() { printf '\n--- %s\n' "$*"; }
die() { printf 'consumer test FAILED: %s\n' "$*" >&2; exit 1; }

# Every path on the root file system, but for what changes by itself (caches, logs, dpkg's
# own records, mounts).
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/cache -o -path /var/log -o -path /var/lib/dpkg -o -path /var/lib/apt \
    -o -path "$work" -o -path "$debs" -o -path "$here" \) -prune -o -print | sort
}

step "install: dpkg -i"
snapshot >"$work/before"
dpkg -i $(ls "$debs"/*.deb | grep -v -- '-dbgsym_')
packages=$(for d in "$debs"/*.deb; do dpkg-deb -f "$d" Package; done | grep -v -- '-dbgsym$')
for f in /usr/lib/$triplet/libtalvo.so.2 /usr/lib/$triplet/libtalvo.so /usr/include/talvo.h \
  /usr/lib/$triplet/pkgconfig/talvo.pc /usr/lib/$triplet/cmake/talvo/talvoConfig.cmake \
  /usr/lib/udev/rules.d/70-talvo.rules /usr/bin/talvo /usr/bin/talvo-emulator \
  "$emulated/libtalvo-emulated.so" "$emulated/libtalvo.so.2" \
  /usr/share/man/man1/talvo.1.gz /usr/share/man/man1/talvo-emulator.1.gz \
  /usr/share/man/man3/talvo.3.gz; do
  [ -e "$f" ] || die "$f is not installed"
done
if [ -e "$here/expect-socketcan" ]; then
  for f in /usr/bin/talvo-socketcan /usr/share/man/man8/talvo-socketcan.8.gz; do
    [ -e "$f" ] || die "$f is not installed"
  done
  ls /usr/lib/systemd/system/talvo-socketcan@.service /lib/systemd/system/talvo-socketcan@.service \
    2>/dev/null | grep -q . || die "the unit talvo-socketcan@.service is not installed"
fi
soname=$(objdump -p /usr/lib/$triplet/libtalvo.so.2 | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libtalvo.so.2 ] || die "libtalvo.so.2 has the SONAME '$soname'"

step "headers: each one installed and compiling on its own as C99"
while read -r header; do
  [ -e "/usr/include/$header" ] || die "/usr/include/$header is not installed"
  # shellcheck disable=SC2046
  printf '#include <%s>\nint main(void) { return 0; }\n' "$header" |
    gcc -std=c99 -Wall -Wextra -Werror -x c -o "$work/header-check" - $(pkg-config --cflags --libs talvo) ||
    die "#include <$header> does not compile as C99"
  echo "$header"
done <"$here/headers"

step "the shipped example, built with pkg-config, run on the emulated library"
examples=/usr/share/doc/libtalvo-dev/examples
[ -e "$examples/consumer.c" ] && [ -e "$examples/CMakeLists.txt" ] || die "libtalvo-dev ships no examples in $examples"
[ "$(pkg-config --modversion talvo)" = 2.0.0 ] || die "pkg-config --modversion talvo: $(pkg-config --modversion talvo)"
mkdir "$work/src"
cp "$examples/consumer.c" "$examples/CMakeLists.txt" "$work/src/"
# The build line the example gives, with the warnings of the project's own builds.
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" "$work/src/consumer.c" $(pkg-config --cflags --libs talvo)
objdump -p "$work/consumer-pc" | grep -q 'NEEDED *libtalvo.so.2' || die "consumer-pc does not link libtalvo.so.2"
LD_LIBRARY_PATH=$emulated TALVO_EMULATED_MODULES=BEEF,C0FFEE "$work/consumer-pc" || die "consumer-pc failed"

step "the shipped example, built with find_package(talvo), run on the emulated library"
cmake -S "$work/src" -B "$work/build" >/dev/null || die "cmake could not configure the consumer"
cmake --build "$work/build" >/dev/null || die "the consumer did not build with find_package(talvo)"
LD_LIBRARY_PATH=$emulated TALVO_EMULATED_MODULES=C0FFEE "$work/build/consumer" || die "consumer (CMake) failed"

step "python-can: can.Bus(interface='talvo') on the emulated library"
cd "$work"
LD_LIBRARY_PATH=$emulated TALVO_EMULATED_MODULES=C0FFEE python3 -c '
import can
tx = can.Bus(interface="talvo", channel="C0FFEE:1")
rx = can.Bus(interface="talvo", channel="C0FFEE:2")
tx.send(can.Message(arbitration_id=0x321, data=[1, 2, 3], is_extended_id=False))
got = rx.recv(timeout=5)
tx.shutdown()
rx.shutdown()
assert got is not None, "nothing received on C0FFEE:2 within 5 s"
assert got.arbitration_id == 0x321 and bytes(got.data) == bytes([1, 2, 3]), got
print("python-can: received", got)
' || die "python-can could not use the talvo interface"
cd /

step "python: talvo.load(emulated=True) finds the packaged library, no LD_LIBRARY_PATH set"
# The example python3-talvo ships, as its docstring says to run it.
out=$(cd "$work" && env -u LD_LIBRARY_PATH python3 /usr/share/doc/python3-talvo/examples/send_receive.py --emulated C0FFEE) ||
  die "send_receive.py --emulated could not use the packaged emulated library"
echo "$out"
out=$(cd "$work" && env -u LD_LIBRARY_PATH python3 -c 'import talvo; talvo.load(emulated=True); print(talvo.loaded_path())')
[ "$out" = "$emulated/libtalvo-emulated.so" ] || die "talvo.load(emulated=True) loaded '$out'"

step "LD_LIBRARY_PATH: the programs that load libtalvo.so.2, and talvo, which does not"
# What README, docs/debian.md, talvo(1) and the package descriptions say: every program that
# loads libtalvo.so.2 runs on the emulated library with its directory in LD_LIBRARY_PATH, of
# ours talvo-socketcan; talvo has the library built in and is not reached by it.
linked=$(for p in $(dpkg -L talvo-tools | grep '^/usr/bin/'); do
  objdump -p "$p" | grep -q 'NEEDED *libtalvo.so.2' && basename "$p"; done | tr '\n' ' ')
want=""
[ -e "$here/expect-socketcan" ] && want="talvo-socketcan "
[ "$linked" = "$want" ] ||
  die "the tools that load libtalvo.so.2 are '$linked', the documents name '$want' and talvo as the exception"
if [ -e "$here/expect-socketcan" ]; then
  # A module that is not there is reported with the ones that are, before any interface is made.
  err=$(LD_LIBRARY_PATH=$emulated TALVO_EMULATED_MODULES=C0FFEE talvo-socketcan BEEF:1 2>&1 >/dev/null) && die "talvo-socketcan BEEF:1 succeeded"
  echo "$err"
  echo "$err" | grep -q 'plugged in: C0FFEE' || die "talvo-socketcan does not run on the emulated library through LD_LIBRARY_PATH"
fi
out=$(LD_LIBRARY_PATH=$emulated TALVO_EMULATED_MODULES=C0FFEE talvo list 2>&1 || true)
if echo "$out" | grep -q 00C0FFEE; then
  die "talvo now runs on the emulated library through LD_LIBRARY_PATH: the documents that say it does not are stale"
fi

step "talvo --virtual list"
out=$(talvo --virtual=C0FFEE list) || die "talvo --virtual list failed"
echo "$out"
echo "$out" | grep -q 'serial 00C0FFEE' || die "talvo --virtual=C0FFEE list does not list 00C0FFEE"
talvo --version

step "talvo monitor serves its page from the binary"
python3 - <<'PY' || die "talvo monitor did not serve its page"
import re, signal, subprocess, urllib.request
p = subprocess.Popen(["talvo", "--virtual=C0FFEE", "--traffic=100", "monitor"],
                     stdout=subprocess.PIPE, text=True)
try:
    m = re.search(r"(http://[^/\s]+)/\?token=(\w+)", p.stdout.readline())
    for path in ("/", "/assets/uPlot.iife.min.js", "/api/state"):
        req = urllib.request.Request(m.group(1) + path, headers={"X-Talvo-Token": m.group(2)})
        with urllib.request.urlopen(req, timeout=20) as r:
            body = r.read().decode()
            assert r.status == 200 and body, path
            print(path, r.status, len(body), "bytes")
finally:
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=30) == 0
PY

step "udev rule"
rule=/usr/lib/udev/rules.d/70-talvo.rules
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rule" || die "udevadm verify $rule"
else
  # udev before 253 has no verify; a test run reads every rules file and names the faulty
  # lines as FILE:LINE.
  out=$(udevadm test --action=add /sys/class/mem/null 2>&1 || true)
  echo "$out" | grep -q "Reading rules file: $rule" || { echo "$out"; die "udevadm test did not read $rule"; }
  if echo "$out" | grep "^$rule:[0-9]"; then die "udev finds faults in $rule"; fi
  echo "udevadm test read $rule without complaint"
fi

if [ -e "$here/expect-socketcan" ]; then
  step "the unit talvo-socketcan@.service"
  unit=talvo-socketcan@C0FFEE.service
  # Every warning fails: an unknown key, a missing program, a manual page Documentation= names
  # that man cannot find.
  verify=$(systemd-analyze verify "$unit" 2>&1) || { echo "$verify"; die "systemd-analyze verify $unit"; }
  [ -z "$verify" ] || { echo "$verify"; die "systemd-analyze verify $unit warns"; }
  unit_file=$(dpkg -L talvo-tools | grep '/talvo-socketcan@.service$')
  group=$(sed -n 's/^SupplementaryGroups=//p' "$unit_file")
  [ -z "$group" ] || getent group "$group" >/dev/null || die "the unit's group $group does not exist"
  echo "systemd-analyze verify $unit: no complaint; its user joins the group $group"
fi

step "python: without libtalvo-emulated, talvo.load(emulated=True) says what to install"
dpkg --purge libtalvo-emulated >/dev/null
packages=$(echo "$packages" | grep -vx libtalvo-emulated)
err=$(cd "$work" && env -u LD_LIBRARY_PATH python3 -c 'import talvo; talvo.load(emulated=True)' 2>&1) &&
  die "talvo.load(emulated=True) succeeded without libtalvo-emulated"
echo "$err" | tail -n 1
echo "$err" | grep -q 'apt install libtalvo-emulated' || die "the error does not name the package libtalvo-emulated"
if echo "$err" | tail -n 1 | grep -q 'emulated=True'; then die "the error advises the call that failed"; fi

step "remove: dpkg --purge"
# shellcheck disable=SC2086
dpkg --purge $packages
snapshot >"$work/after"
if ! cmp -s "$work/before" "$work/after"; then
  diff "$work/before" "$work/after" || true
  die "files were left behind or removed by install and purge"
fi
echo "nothing left behind"
rm -rf "$work"
echo "consumer test passed"
