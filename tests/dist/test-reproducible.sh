#!/usr/bin/env bash
# Packs the release archives twice from one Windows build and checks that the two packs are the
# same bytes: the second runs at a later second of the clock, in another time zone and with
# another umask, so that neither the time of packing nor the packer's settings reach the
# archives.
#
#   tests/dist/test-reproducible.sh BUILD_DIR OUT_DIR OTHER_OUT_DIR
#
# OUT_DIR keeps the first pack, for tests/dist/test-archive.sh. Exits nonzero on failure.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ $# = 3 ] || { echo "usage: test-reproducible.sh BUILD_DIR OUT_DIR OTHER_OUT_DIR" >&2; exit 2; }
build=$1 first=$2 second=$3
fail() { echo "test-reproducible: FAILED: $*" >&2; exit 1; }

rm -rf "$first" "$second"
"$src/tools/dist.sh" --build "$build" --out "$first"
packed=$(date +%s)
while [ "$(date +%s)" -le "$packed" ]; do sleep 0.1; done
(umask 077 && TZ=Pacific/Chatham "$src/tools/dist.sh" --build "$build" --out "$second") >/dev/null

count=0
for f in "$first"/*; do
  [ -f "$f" ] || continue
  cmp "$f" "$second/${f##*/}" || fail "${f##*/} differs between two packs of the same build"
  count=$((count + 1))
done
[ "$count" -ge 4 ] || fail "the pack made $count files, not the three archives and SHA256SUMS"
[ "$(ls "$second" | wc -l)" = "$count" ] || fail "the second pack made other files than the first"
echo "== two packs of the same build: $count files, the same bytes"
