#!/usr/bin/env bash
# Checks the Windows release archive as its user meets it:
#   - unpacks the zip and checks its SHA256SUMS;
#   - every relative link of its Markdown files resolves inside it;
#   - the README's oldest Windows is the one the binaries' PE headers state;
#   - the binaries are stripped, name their debug files in .gnu_debuglink (with the right CRC),
#     and addr2line symbolises an address of each once the debug archive is unpacked beside;
#   - every binary's version resource, read under Wine with GetFileVersionInfo, gives the
#     version, ProductName, FileDescription and OriginalFilename, talvo-emulated.dll's also
#     after the documented swap to talvo.dll;
#   - consumer.c builds with MinGW against the headers, through libtalvo.dll.a and once more
#     through talvo.lib, and runs under Wine beside talvo.dll (no module) and beside
#     talvo-emulated.dll in its place (two emulated modules);
#   - delayload.c links as MSVC links (clang, lld-link, /NODEFAULTLIB, /DELAYLOAD:talvo.dll)
#     against talvo.lib, and starts where there is no talvo.dll;
#   - the examples build with the MinGW lines they give, and through the CMake package
#     (find_package(talvo), configured with the MinGW toolchain file), and run on emulated
#     modules;
#   - talvo.exe, where the archive has it, lists emulated modules with --virtual.
#
#   tests/dist/test-archive.sh ZIP WORK_DIR
#
# The debug archive is the zip's name with -debug before .zip. Wine's prefix is
# WORK_DIR/wineprefix unless WINEPREFIX names one. Exits nonzero on failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
[ $# = 2 ] && [ -f "$1" ] || { echo "usage: test-archive.sh ZIP WORK_DIR" >&2; exit 2; }
zip=$(realpath "$1")
debug_zip=${zip%.zip}-debug.zip
[ -f "$debug_zip" ] || { echo "test-archive: FAILED: no debug archive $debug_zip" >&2; exit 1; }
mkdir -p "$2"
work=$(cd "$2" && pwd)
fail() { echo "test-archive: FAILED: $*" >&2; exit 1; }

export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
export WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$work/unpacked" "$work/none" "$work/emulated" "$work/symbols" "$work/delay" "$work/examples" \
  "$work/cmake"
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$zip")
tree=$(ls -d "$work"/unpacked/talvo-*-windows-x64 2>/dev/null | head -n 1)
[ -n "$tree" ] || fail "$zip holds no talvo-*-windows-x64 folder"
(cd "$tree" && sha256sum --quiet -c SHA256SUMS) || fail "the archive's SHA256SUMS do not match"
echo "== $(basename "$zip"): $(wc -l <"$tree/SHA256SUMS") files, checksums match"
version=$(basename "$tree" | sed 's/^talvo-\(.*\)-windows-x64$/\1/')

# ---- What needs no Windows -----------------------------------------------------------------------
python3 "$here/check_links.py" "$tree" || fail "the archive's docs link to files it does not hold"

objdump=x86_64-w64-mingw32-objdump
binaries=()
for f in "$tree"/bin/*.dll "$tree"/bin/*.exe; do [ -f "$f" ] && binaries+=("$f"); done
[ ${#binaries[@]} -ge 2 ] || fail "the archive has no binaries in bin/"

# The README names the oldest Windows; each binary's PE header must say the same version.
grep -q 'Windows Vista x64 or later' "$tree/README.md" || fail "the README names no oldest Windows"
for f in "${binaries[@]}"; do
  header=$($objdump -p "$f" | awk '/^M(aj|in)or(OSystem|Subsystem)Version/ {printf "%s=%s ", $1, $2}')
  [ "$header" = "MajorOSystemVersion=6 MinorOSystemVersion=0 MajorSubsystemVersion=6 MinorSubsystemVersion=0 " ] ||
    fail "${f##*/} is not marked for Windows Vista (6.0), as the README says: $header"
done
echo "== README and PE headers: Windows Vista (6.0) or later"

# Stripped binaries; the debug archive, unpacked beside them, symbolises their addresses.
mkdir -p "$work/symbols"
(cd "$work/symbols" && unzip -q "$zip" && unzip -q "$debug_zip")
for f in "${binaries[@]}"; do
  name=${f##*/}
  sections=$($objdump -h "$f")
  ! grep -q ' \.debug_' <<<"$sections" || fail "$name still has debug sections"
  debug=$(ls "$work"/symbols/*/bin/"$name.debug" 2>/dev/null) || fail "the debug archive has no $name.debug"
  grep -q ' \.debug_info ' <(${objdump} -h "$debug") || fail "$name.debug holds no debug information"
  # .gnu_debuglink: the debug file's name, padding to 4 bytes, then its CRC-32.
  x86_64-w64-mingw32-objcopy --dump-section .gnu_debuglink="$work/debuglink" "$f" "$work/stripped.tmp" ||
    fail "$name has no .gnu_debuglink section"
  python3 - "$work/debuglink" "$debug" "$name.debug" <<'PY' || fail "$name's .gnu_debuglink does not name its debug file"
import struct, sys, zlib
link = open(sys.argv[1], "rb").read()
named = link[: link.index(b"\0")].decode()
crc = struct.unpack("<I", link[-4:])[0]
actual = zlib.crc32(open(sys.argv[2], "rb").read())
sys.exit(0 if named == sys.argv[3] and crc == actual else 1)
PY
  # An address of a function, as a crash report gives it, becomes the function and its source
  # line in the project, through the stripped binary and the debug file beside it.
  symbol=TALVO_GetDllVersion
  [ "${name##*.}" = exe ] && symbol=main
  address=$(x86_64-w64-mingw32-nm "$debug" | awk -v s="$symbol" '$3 == s && $2 == "T" && !n++ {print "0x" $1}')
  [ -n "$address" ] || fail "$name.debug has no symbol $symbol"
  where=$(x86_64-w64-mingw32-addr2line -f -e "$(ls "$work"/symbols/*/bin/"$name")" "$address" | tr '\n' ' ')
  [[ "$where" == "$symbol "*.cpp:[0-9]*" " ]] || fail "$name at $address is not symbolised: $where"
done
rm -f "$work/debuglink" "$work/stripped.tmp"
echo "== ${#binaries[@]} binaries stripped; their debug files symbolise them"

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
# run_in DIR LABEL COMMAND...: run, in DIR.
run_in() {
  local dir=$1
  shift
  (cd "$dir" && run "$@") || exit 1
}

# ---- Version resources -----------------------------------------------------------------------------
$cc "${flags[@]}" "$here/version_info.c" -lversion -o "$work/version_info.exe" ||
  fail "version_info.c does not build"
expect_version() {  # expect_version FILE ORIGINAL_NAME: the line version_info printed for FILE
  local line
  line=$(grep "^$1|" "$work/out.log" | tr -d '\r')
  [[ "$line" =~ ^$1\|$version\.0\|talvo\|[^|?]+\|$2\|$version\.0\|$version\.0$ ]] ||
    fail "the version resource of $1 is not as it should be: ${line:-none}"
}
names=()
for f in "${binaries[@]}"; do names+=("${f##*/}"); done
run_in "$tree/bin" "version_info" wine "$work/version_info.exe" "${names[@]}"
for n in "${names[@]}"; do expect_version "$n" "$n"; done
# After the swap the README describes, talvo.dll is the emulated one, and says so.
run_in "$work/emulated" "version_info after the swap" wine "$work/version_info.exe" talvo.dll
expect_version talvo.dll talvo-emulated.dll

# ---- talvo.lib as MSVC links it -------------------------------------------------------------------
# No MSVC here: clang for the MSVC target and lld-link, with no C runtime (so /NODEFAULTLIB and
# an entry point of its own), kernel32 through an import library made from the names it calls.
mkdir -p "$work/delay/none" "$work/delay/dll"
printf 'LIBRARY KERNEL32.dll\nEXPORTS\n%s\n' ExitProcess GetCommandLineA GetModuleHandleA \
  GetProcAddress GetStdHandle LoadLibraryA WriteFile >"$work/delay/kernel32.def"
llvm-dlltool -m i386:x86-64 -d "$work/delay/kernel32.def" -l "$work/delay/kernel32.lib"
clang --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -O1 -Wall -Wextra \
  -Werror -I"$tree/include" -c "$here/delayload.c" -o "$work/delay/delayload.obj" ||
  fail "delayload.c does not compile for the MSVC target"
lld-link /nologo /NODEFAULTLIB /ENTRY:start /SUBSYSTEM:CONSOLE /DELAYLOAD:talvo.dll \
  "$work/delay/delayload.obj" "$work/delay/kernel32.lib" "$tree/lib/talvo.lib" \
  /OUT:"$work/delay/none/delayload.exe" || fail "lld-link cannot link against talvo.lib"
cp "$work/delay/none/delayload.exe" "$tree/bin/talvo.dll" "$work/delay/dll/"
run "delay-loaded, no talvo.dll" wine "$work/delay/none/delayload.exe"
grep -q "delayload: started" "$work/out.log" || fail "the delay-loading program did not start"
run "delay-loaded, talvo.dll called" wine "$work/delay/dll/delayload.exe" call
grep -q "TALVO_GetDllVersion 2000000" "$work/out.log" || fail "the delay-loaded call did not arrive"
echo "== talvo.lib: lld-link delay-loads talvo.dll; the program starts without it"

# ---- The examples, with their own build lines and through the CMake package -------------------
mkdir -p "$work/examples"
cp "$tree/bin/talvo-emulated.dll" "$work/examples/talvo.dll"
for example in "$tree"/examples/*.c; do
  line=$(sed -n '/^ \* MinGW-w64:$/{n;s/^ \*   //p}' "$example")
  [ -n "$line" ] || fail "${example##*/} gives no MinGW build line"
  (cd "$tree" && eval "$line") || fail "${example##*/}: its build line fails: $line"
  program=$(basename "$example" .c).exe
  mv "$tree/$program" "$work/examples/" || fail "${example##*/}: its build line made no $program"
done
TALVO_EMULATED_MODULES=C0FFEE,BEEF run "list_modules" wine "$work/examples/list_modules.exe"
grep -q "serial 00C0FFEE  firmware 0x0203" "$work/out.log" || fail "list_modules did not list C0FFEE"
run "loopback" wine "$work/examples/loopback.exe"
grep -q "3 of 3 frames came back" "$work/out.log" || fail "loopback did not get its frames"

cmake -S "$tree/examples" -B "$work/cmake" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -Dtalvo_DIR="$tree/lib/cmake/talvo" -DTALVO_EXAMPLES_EMULATED=ON >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "find_package(talvo) fails in the examples' CMake project"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "the examples do not build through the CMake package"; }
# The build put talvo_EMULATED_DLL beside the programs as talvo.dll.
cmp -s "$tree/bin/talvo-emulated.dll" "$work/cmake/talvo.dll" ||
  fail "the examples' build did not put talvo-emulated.dll beside them"
run "loopback built by CMake" wine "$work/cmake/loopback.exe"
grep -q "3 of 3 frames came back" "$work/out.log" || fail "CMake's loopback did not get its frames"
echo "== the examples build with their lines and through find_package(talvo), and run"

if [ -f "$tree/bin/talvo.exe" ]; then
  run "talvo.exe --virtual list" wine "$tree/bin/talvo.exe" --virtual=C0FFEE,BEEF list
  grep -q 'C0FFEE' "$work/out.log" || fail "talvo.exe --virtual list does not list C0FFEE"
else
  echo "== the archive has no talvo.exe"
fi
echo "== the archive works"
