#!/usr/bin/env bash
# Makes the release archives:
#   talvo-VERSION-windows-x64.zip   talvo.dll, both import libraries, the headers, talvo.exe,
#                                   talvo-emulated.dll, the README and the Windows docs, with a
#                                   SHA256SUMS list of every file in it
#   talvo-VERSION-src.tar.gz        the sources of the commit checked out (git archive HEAD)
#   SHA256SUMS                      of the two archives
#
#   tools/dist.sh [--build DIR] [--out DIR]
#
# --build names the Windows build folder (default build-dist, a release build made here; an
# existing cross build such as build-win is taken as it is, after bringing it up to date).
# --out is where the archives go (default dist). Run through `./run dist`.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=build-dist out=dist
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "dist: unknown argument $1 (tools/dist.sh [--build DIR] [--out DIR])" >&2; exit 2 ;;
  esac
done
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
fail() { echo "dist: FAILED: $*" >&2; exit 1; }

version=$(sed -n 's/^project(talvo VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
for tool in x86_64-w64-mingw32-g++-posix zip git sha256sum; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/apt-packages-dist.txt lists the packages)"
done

# ---- The Windows build -----------------------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "== configuring a release build of the DLL in $build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_EXAMPLES=OFF >/dev/null
fi
grep -q '^CMAKE_TOOLCHAIN_FILE.*mingw' "$build/CMakeCache.txt" || fail "$build is not a Windows cross build"
echo "== building in $build"
cmake --build "$build" -j "$jobs"

# ---- The zip -------------------------------------------------------------------------------------
name=talvo-$version-windows-x64
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/stage
rm -rf "$stage" && mkdir -p "$stage/$name"
tree=$stage/$name
# The install rules give the DLL, the import libraries, the .def and talvo.exe where the build
# makes it; the headers come from include/ as they are, every one of them.
cmake --install "$build" --prefix "$tree" >/dev/null
rm -rf "$tree/include" && mkdir -p "$tree/include" && cp "$src"/include/*.h "$tree/include/"
cp "$build/bin/talvo-emulated.dll" "$tree/bin/"
mkdir -p "$tree/docs"
cp "$src/docs/windows.md" "$src/docs/cli.md" "$tree/docs/"
[ ! -f "$src/docs/extensions.md" ] || cp "$src/docs/extensions.md" "$tree/docs/"
cp "$src/platform/sim/emulated/README.md" "$tree/docs/emulated.md"
cp "$src/README.md" "$tree/"
for f in bin/talvo.dll bin/talvo-emulated.dll lib/libtalvo.dll.a lib/talvo.lib include/talvo.h; do
  [ -s "$tree/$f" ] || fail "the build made no $f"
done
if [ ! -s "$tree/bin/talvo.exe" ]; then
  echo "dist: note: this build makes no talvo.exe; the archive goes without it"
fi
(cd "$tree" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
   xargs sha256sum >SHA256SUMS)
rm -f "$out/$name.zip"
(cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")

# ---- The sources ---------------------------------------------------------------------------------
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || fail "$src is not a git checkout"
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "dist: note: the source tarball holds the commit $(git -C "$src" rev-parse --short HEAD), not the changes on top of it"
fi
git -C "$src" archive --format=tar.gz --prefix="talvo-$version/" -o "$out/talvo-$version-src.tar.gz" HEAD

(cd "$out" && sha256sum "$name.zip" "talvo-$version-src.tar.gz" >SHA256SUMS)
rm -rf "$stage"
echo "== in $out:"
(cd "$out" && ls -l "$name.zip" "talvo-$version-src.tar.gz" SHA256SUMS)
