#!/usr/bin/env bash
# Cross-builds talvo.dll and every test program with MinGW-w64, and runs the tests under Wine:
# the core suite on the simulated platform, the Windows backend against Wine's own HID devices,
# the DLL itself, its export table against the header, and the DLL through Wine's own HID stack
# against emulated modules in a VM (tests/vm-wine).
#
#   tools/test-windows.sh [build-dir [ctest arguments...]]
#
# The build directory defaults to build-win, relative to the current directory; the ctest
# arguments (e.g. --repeat until-fail:20, or -L quick) are passed on.
#
# Installs MinGW-w64 (posix threads) and Wine with apt-get when they are missing. The Wine prefix
# lives inside the build directory. Exits nonzero when the build or any test fails.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-win}
shift || true
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# ---- Tools ---------------------------------------------------------------------------------------
# Only the posix-thread compilers: the metapackage g++-mingw-w64-x86-64 would bring the win32
# thread model too, which has no std::mutex.
missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
# llvm-dlltool makes talvo.lib in the short import format that MSVC's linkers need.
command -v llvm-dlltool >/dev/null || missing+=(llvm)
{ command -v wine >/dev/null && [ -x /usr/lib/wine/wine64 ]; } || missing+=(wine wine64)
# Without its preloader, Wine starts by re-executing itself and cannot reserve its fixed
# addresses before the system loader places libraries and the stack: now and then (about one
# start in 4,000 here) one of them lands on the shared user data page, and the program exits
# with status 1 before main, printing "failed to map the shared user data" only under
# WINEDEBUG=err+virtual.
[ -x /usr/lib/wine/wine64-preloader ] || missing+=(wine64-preloader)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Other builds may be installing at the same time: wait for the package lock.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- Wine ----------------------------------------------------------------------------------------
# A private prefix, no display, quiet except for a DLL that cannot be found (which otherwise
# fails with exit code 53 and no word), an address Wine could not reserve and an exception nobody
# handled, and no Mono or Gecko installers. tools/wine-run.sh, through which CTest runs every program, reports a program that
# failed without output along with these lines.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all,err+module,err+virtual,err+seh
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# ---- Build ---------------------------------------------------------------------------------------
# The Wine VM test (tests/vm-wine) needs talvo-emulator for this machine: TALVO_HOST_EMULATOR
# names a built one, or it is built here from the same sources.
host_emulator=${TALVO_HOST_EMULATOR:-}
if [ -z "$host_emulator" ]; then
  echo "== building talvo-emulator for this machine into $build/host"
  cmake -S "$src" -B "$build/host" -G Ninja -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_EXAMPLES=OFF \
    -DTALVO_WERROR=ON >/dev/null
  cmake --build "$build/host" -j "$jobs" --target talvo-emulator
  host_emulator=$build/host/tools/emulator/talvo-emulator
fi
echo "== configuring $src into $build"
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVO_HOST_EMULATOR="$(realpath "$host_emulator")" \
  -DTALVO_WERROR=ON >/dev/null
echo "== building"
cmake --build "$build" -j "$jobs"

# ---- Test ----------------------------------------------------------------------------------------
# The first Wine process starts Wine's services, and they would inherit ctest's output pipe:
# every test would then take seconds, or ctest would hang. So the server and the prefix are
# brought up here, detached from every pipe, and the server is stopped on the way out.
#
# The prefix is brought up by one ordinary program, not by an explicit `wineboot --init`: the
# first process on a new server starts wineboot by itself (and waits for it), so an explicit one
# ran beside it, and the two started two service managers in one prefix. Their device services
# then fought, and after a few runs the one that serves Wine's own HID mouse and keyboard ended,
# taking the devices with it for the rest of the server's life.
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
echo "== starting Wine in $WINEPREFIX"
mkdir -p "$WINEPREFIX"  # the server needs the folder; the first program fills it
wineserver -k >/dev/null 2>&1 || true  # a server left by an earlier run that was cut short
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
# A second service manager is the fault described above; say so rather than fail obscurely.
managers=0
for p in $(pgrep -f 'services\.exe' || true); do
  tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && managers=$((managers + 1))
done
[ "$managers" -le 1 ] || echo "== warning: $managers Wine service managers run in $WINEPREFIX; its devices may go away"

echo "== testing under Wine"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

# Without the extensions the DLL and its import libraries offer exactly the 38 calls again.
echo "== talvo.dll without the extensions"
cmake -S "$src" -B "$build-noext" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_WERROR=ON -DTALVO_EXTENSIONS=OFF >/dev/null
cmake --build "$build-noext" -j "$jobs" --target talvo talvo_msvc_import_lib
ctest --test-dir "$build-noext" --output-on-failure -R '^win32_exports$'
