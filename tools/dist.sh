#!/usr/bin/env bash
# Makes the release archives:
#   talvo-VERSION-windows-x64.zip        talvo.dll, both import libraries, the .def, the headers,
#                                        talvo.exe, talvo-emulated.dll (all stripped), a CMake
#                                        package, the C examples, a README for Windows users and
#                                        the docs, with a SHA256SUMS list of every file in it
#   talvo-VERSION-windows-x64-debug.zip  the debug information of each binary (bin/NAME.debug,
#                                        which the binary names in its .gnu_debuglink section)
#   talvo-VERSION-src.tar.gz             the sources of the commit checked out (git archive HEAD)
#   SHA256SUMS                           of the three archives
#
#   tools/dist.sh [--build DIR] [--out DIR]
#
# --build names the Windows build folder (default build-dist, a release build made here; an
# existing cross build such as build-win is taken as it is, after bringing it up to date).
# --out is where the archives go (default dist). Run through `./run dist`.
#
# The archives are reproducible: the same build gives the same bytes. Entries are sorted, and
# every time stamp is SOURCE_DATE_EPOCH (default: the time of the commit checked out).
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
objcopy=x86_64-w64-mingw32-objcopy
for tool in x86_64-w64-mingw32-g++-posix $objcopy llvm-dlltool zip git sha256sum python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/apt-packages-dist.txt lists the packages)"
done
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || fail "$src is not a git checkout"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}

# ---- The Windows build -----------------------------------------------------------------------------
# Optimised, with debug information: the binaries ship stripped, their debug information apart.
if [ ! -f "$build/CMakeCache.txt" ] || [ "$build" = build-dist ]; then
  echo "== configuring a release build of the DLL in $build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_EXAMPLES=OFF >/dev/null
fi
grep -q '^CMAKE_TOOLCHAIN_FILE.*mingw' "$build/CMakeCache.txt" || fail "$build is not a Windows cross build"
grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=\(RelWithDebInfo\|Debug\)$' "$build/CMakeCache.txt" ||
  fail "$build is built without debug information (CMAKE_BUILD_TYPE RelWithDebInfo makes it)"
echo "== building in $build"
cmake --build "$build" -j "$jobs"

# ---- The tree of the zip ---------------------------------------------------------------------------
name=talvo-$version-windows-x64
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/stage
rm -rf "$stage" && mkdir -p "$stage/$name" "$stage/debug/$name/bin"
tree=$stage/$name
# The install rules give the DLL, the import libraries, the .def, the CMake package and
# talvo.exe where the build makes it; the headers come from include/ as they are, every one.
cmake --install "$build" --prefix "$tree" >/dev/null
rm -rf "$tree/include" && mkdir -p "$tree/include" && cp "$src"/include/*.h "$tree/include/"
cp "$build/bin/talvo-emulated.dll" "$tree/bin/"
for f in bin/talvo.dll bin/talvo-emulated.dll lib/libtalvo.dll.a lib/talvo.lib include/talvo.h \
         lib/cmake/talvo/talvoConfig.cmake; do
  [ -s "$tree/$f" ] || fail "the build made no $f"
done
if [ ! -s "$tree/bin/talvo.exe" ]; then
  echo "dist: note: this build makes no talvo.exe; the archive goes without it"
fi

# The docs, the README and the examples: each file of the sources and where it goes in the zip.
# Their links are rewritten for the zip: a link to a file that goes along points to its copy, and
# one to a file that stays behind becomes text that names it in the source tarball.
shipped=(
  docs/windows-zip.md=README.md
  docs/windows.md=docs/windows.md
  docs/cli.md=docs/cli.md
  docs/extensions.md=docs/extensions.md
  platform/sim/emulated/README.md=docs/emulated.md
  examples/c/CMakeLists.txt=examples/CMakeLists.txt
  examples/c/list_modules.c=examples/list_modules.c
  examples/c/loopback.c=examples/loopback.c
)
for h in "$src"/include/*.h; do shipped+=("include/${h##*/}=include/${h##*/}"); done
python3 "$src/tools/dist_links.py" --source "$src" --tree "$tree" "${shipped[@]}" ||
  fail "the docs could not be laid out for the zip"

# Stripped binaries, their debug information beside them in the debug archive. A debugger or
# addr2line that finds NAME.debug next to NAME (both archives unpacked into one folder)
# symbolises a crash address of the stripped binary.
for f in "$tree"/bin/*.dll "$tree"/bin/*.exe; do
  [ -f "$f" ] || continue
  base=${f##*/}
  debug=$stage/debug/$name/bin/$base.debug
  $objcopy --only-keep-debug "$f" "$debug"
  (cd "${debug%/*}" && $objcopy --strip-all --add-gnu-debuglink="$base.debug" "$f")
done

(cd "$tree" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
   xargs sha256sum >SHA256SUMS)

# pack PARENT FOLDER ARCHIVE: the files under PARENT/FOLDER, named from FOLDER on, in byte order,
# each with the time SOURCE_DATE_EPOCH, mode 644 (755 for programs and DLLs) and no owner or
# extra fields; zip writes times as local time, so the zone is UTC.
pack() {
  local parent=$1 dir=$2 archive=$3
  find "$parent/$dir" -type f -exec chmod 644 {} +
  find "$parent/$dir" -type f \( -name '*.exe' -o -name '*.dll' \) -exec chmod 755 {} +
  find "$parent/$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  rm -f "$archive"
  (cd "$parent" && find "$dir" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D -@ "$archive")
}
pack "$stage" "$name" "$out/$name.zip"
pack "$stage/debug" "$name" "$out/$name-debug.zip"

# ---- The sources ---------------------------------------------------------------------------------
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "dist: note: the source tarball holds the commit $(git -C "$src" rev-parse --short HEAD), not the changes on top of it"
fi
git -C "$src" archive --format=tar.gz --prefix="talvo-$version/" -o "$out/talvo-$version-src.tar.gz" HEAD

(cd "$out" && sha256sum "$name.zip" "$name-debug.zip" "talvo-$version-src.tar.gz" >SHA256SUMS)
rm -rf "$stage"
echo "== in $out:"
(cd "$out" && ls -l "$name.zip" "$name-debug.zip" "talvo-$version-src.tar.gz" SHA256SUMS)
