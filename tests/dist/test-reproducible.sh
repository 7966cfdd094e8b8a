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

# The entries in byte order, each with the time SOURCE_DATE_EPOCH (the commit's, unless set).
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}
for z in "$first"/*.zip; do
  python3 - "$z" "$epoch" <<'PY' || fail "${z##*/}: its entries are not sorted, or not of SOURCE_DATE_EPOCH"
import calendar, sys, zipfile
entries = zipfile.ZipFile(sys.argv[1]).infolist()
names = [e.filename for e in entries]
# zip keeps even seconds, rounding an odd one up.
timely = all(0 <= calendar.timegm(e.date_time + (0, 0, 0)) - int(sys.argv[2]) <= 1 for e in entries)
sys.exit(0 if names == sorted(names) and timely else 1)
PY
done

count=0
for f in "$first"/*; do
  [ -f "$f" ] || continue
  cmp "$f" "$second/${f##*/}" || fail "${f##*/} differs between two packs of the same build"
  count=$((count + 1))
done
[ "$count" -ge 4 ] || fail "the pack made $count files, not the three archives and SHA256SUMS"
[ "$(ls "$second" | wc -l)" = "$count" ] || fail "the second pack made other files than the first"
echo "== two packs of the same build: $count files, the same bytes"
