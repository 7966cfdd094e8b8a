#!/usr/bin/env bash
# Proves that the symbols file guards the library's exports: against the library just packaged
# in OUTDIR/src (tools/deb/build.sh OUTDIR), dpkg-gensymbols at the build's check level must
# accept debian/libtalvo2.symbols as it is, and refuse it with one export missing from the
# library (a symbol the file lists that the library lacks) or one export the file does not list.
#   tools/deb/symbols-test.sh OUTDIR
# The file's versions are the upstream release that brought each export (2.0.0), below the
# package's own (2.0.0-1): dpkg-gensymbols drops silently a symbol that appeared in the very
# version being built, as one never released.
set -euo pipefail
src=$(cd "$1/src" && pwd)
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$src"
[ -e debian/libtalvo2/usr/lib ] || { echo "symbols test: no packaged library in $src" >&2; exit 1; }
check() {
  dpkg-gensymbols -plibtalvo2 -Pdebian/libtalvo2 -c4 -I"$1" -O"$tmp/out" >"$tmp/log" 2>&1
}
check debian/libtalvo2.symbols || { cat "$tmp/log"; echo "symbols test: the symbols file does not match the library" >&2; exit 1; }

sed '$a\ TALVO_Dropped@Base 2.0.0' debian/libtalvo2.symbols >"$tmp/dropped"
if check "$tmp/dropped"; then
  echo "symbols test: a symbol the library does not export went unnoticed" >&2
  exit 1
fi
sed '/TALVO_SetLED@Base/d' debian/libtalvo2.symbols >"$tmp/added"
if check "$tmp/added"; then
  echo "symbols test: an export missing from the symbols file went unnoticed" >&2
  exit 1
fi
echo "symbols test: $(grep -c '@Base' debian/libtalvo2.symbols) exports checked; a dropped or an unlisted export fails"
