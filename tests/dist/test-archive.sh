#!/usr/bin/env bash
# Checks the Windows release archive as its user meets it: unpacks the zip, checks its
# SHA256SUMS, builds consumer.c against it with MinGW (through libtalvo.dll.a, and once more
# through the MSVC import library talvo.lib), and runs the program under Wine beside the
# archive's talvo.dll (no module) and beside talvo-emulated.dll in its place (two emulated
# modules). talvo.exe, where the archive has it, lists emulated modules with --virtual.
#
#   tests/dist/test-archive.sh ZIP WORK_DIR
#
# Wine's prefix is WORK_DIR/wineprefix unless WINEPREFIX names one. Exits nonzero on failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# = 2 ] && [ -f "$1" ] || { echo "usage: test-archive.sh ZIP WORK_DIR" >&2; exit 2; }
zip=$(realpath "$1")
mkdir -p "$2"
work=$(cd "$2" && pwd)
fail() { echo "test-archive: FAILED: $*" >&2; exit 1; }

export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
export WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$work/unpacked" "$work/none" "$work/emulated"
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$zip")
tree=$(ls -d "$work"/unpacked/talvo-*-windows-x64 2>/dev/null | head -n 1)
[ -n "$tree" ] || fail "$zip holds no talvo-*-windows-x64 folder"
(cd "$tree" && sha256sum --quiet -c SHA256SUMS) || fail "the archive's SHA256SUMS do not match"
echo "== $(basename "$zip"): $(wc -l <"$tree/SHA256SUMS") files, checksums match"

cc=x86_64-w64-mingw32-gcc-posix
flags=(-std=c11 -Wall -Wextra -Werror -I"$tree/include")
mkdir -p "$work/none" "$work/emulated"
$cc "${flags[@]}" "$here/consumer.c" -L"$tree/lib" -ltalvo -o "$work/none/consumer.exe" ||
  fail "consumer.c does not build against the archive's libtalvo.dll.a"
$cc "${flags[@]}" "$here/consumer.c" "$tree/lib/talvo.lib" -o "$work/emulated/consumer.exe" ||
  fail "consumer.c does not link against the archive's talvo.lib"
cp "$tree/bin/talvo.dll" "$work/none/"
cp "$tree/bin/talvo-emulated.dll" "$work/emulated/talvo.dll"

# Wine's services start detached from every pipe (they would hold the caller's output open),
# and the server stops on the way out.
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
# One program brings the prefix up; an explicit wineboot would run beside the one it starts.
wine cmd /c exit </dev/null >/dev/null 2>&1

run() {  # run LABEL COMMAND...: prints the output; Wine's own complaints go with a failure
  local label=$1 status=0
  shift
  timeout 120 "$@" </dev/null >"$work/out.log" 2>"$work/err.log" || status=$?
  tr -d '\r' <"$work/out.log"
  if [ $status != 0 ]; then
    echo "---- Wine's messages:"; cat "$work/err.log"
    fail "$label: exit status $status"
  fi
}
run "consumer beside talvo.dll" wine "$work/none/consumer.exe" none
TALVO_EMULATED_MODULES=C0FFEE,BEEF run "consumer beside talvo-emulated.dll" \
  wine "$work/emulated/consumer.exe" emulated
if [ -f "$tree/bin/talvo.exe" ]; then
  run "talvo.exe --virtual list" wine "$tree/bin/talvo.exe" --virtual=C0FFEE,BEEF list
  grep -q 'C0FFEE' "$work/out.log" || fail "talvo.exe --virtual list does not list C0FFEE"
else
  echo "== the archive has no talvo.exe"
fi
echo "== the archive works"
