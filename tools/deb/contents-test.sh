#!/usr/bin/env bash
# Checks what the packages built in OUTDIR (tools/deb/build.sh OUTDIR) say against what they
# hold, where the two are written in different places and drift apart unnoticed:
#   - python3-talvo's dependency on python3 has the version pyproject.toml requires;
#   - the number of functions the emulated library is said to export is the number it exports;
#   - talvo-socketcan(8) names the installed paths and gives no setcap advice, and the unit runs
#     the daemon as a user of its own, in the group the udev rule gives the hidraw nodes;
#   - the documents are shipped, uncompressed, and every link in them reaches a file that the
#     linking package or one it depends on installs;
#   - the Python package's metadata (its README) tells Debian users of python3-talvo before pip.
#   tools/deb/contents-test.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$(cd "$1" && pwd)
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "package contents test FAILED: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every package unpacked into one tree, as if all were installed.
root=$tmp/root
declare -A deb_of
for deb in "$out"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  dpkg-deb -x "$deb" "$root"
  name=$(dpkg-deb -f "$deb" Package)
  printf '%s\t%s\n' "$name" "$(dpkg-deb -f "$deb" Depends)" >>"$tmp/depends"
  deb_of[$name]=$deb
done
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# python3-talvo: python3 at the version of requires-python.
requires=$(sed -n 's/^requires-python = ">=\([0-9.]*\)"$/\1/p' "$top/bindings/python/pyproject.toml")
[ -n "$requires" ] || fail "no requires-python in bindings/python/pyproject.toml"
depends=$(dpkg-deb -f "${deb_of[python3-talvo]}" Depends)
echo "$depends" | grep -Eq "(^|, )python3(:any)? \(>= $requires~?\)" ||
  fail "python3-talvo depends on '$depends', without python3 (>= $requires) that its metadata requires"

# The emulated library's exports, counted, against what its description and README say.
exports() { nm -D --defined-only "$1" | awk '$2 == "T" && $3 ~ /^TALVO_/' | wc -l; }
emulated=$(exports "$root/usr/lib/$triplet/talvo-emulated/libtalvo-emulated.so")
library=$(exports "$root/usr/lib/$triplet/libtalvo.so.2")
[ "$emulated" = "$library" ] || fail "libtalvo-emulated.so exports $emulated functions, libtalvo.so.2 $library"
core=$(grep -c '^TALVO_API ' "$root/usr/include/talvo.h")
extensions=$((emulated - core))
dpkg-deb -f "${deb_of[libtalvo-emulated]}" Description >"$tmp/libtalvo-emulated.description"
dpkg-deb -f "${deb_of[libtalvo2]}" Description >"$tmp/libtalvo2.description"
for text in "$tmp/libtalvo-emulated.description" "$root/usr/share/doc/libtalvo-emulated/README.md"; do
  said=$(tr '\n' ' ' <"$text" | grep -Eo 'the same [0-9]+' | sort -u | tr '\n' ' ')
  [ "$said" = "the same $emulated " ] ||
    fail "$(basename "$text") says '${said:-nothing}' of the exports; the library exports the same $emulated"
done
for text in "$tmp"/*.description "$root/usr/share/doc/libtalvo-emulated/README.md"; do
  said=$(tr '\n' ' ' <"$text" | grep -Eo '[0-9]+ extension calls' | sort -u | tr '\n' ' ')
  [ -z "$said" ] || [ "$said" = "$extensions extension calls " ] ||
    fail "$(basename "$text") says '$said'; the libraries export $extensions beside the $core of talvo.h"
done

# talvo-socketcan(8) and the unit.
if [ -e "$root/usr/bin/talvo-socketcan" ]; then
  page=$(zcat "$root/usr/share/man/man8/talvo-socketcan.8.gz")
  echo "$page" | grep -q '/usr/bin/talvo\\-socketcan\|/usr/bin/talvo-socketcan' ||
    fail "talvo-socketcan(8) does not name /usr/bin/talvo-socketcan"
  if echo "$page" | grep -n '/usr/local\|setcap'; then fail "talvo-socketcan(8) names /usr/local or setcap"; fi
  unit=$(ls "$root"/usr/lib/systemd/system/talvo-socketcan@.service "$root"/lib/systemd/system/talvo-socketcan@.service 2>/dev/null | head -n 1 || true)
  [ -n "$unit" ] || fail "no talvo-socketcan@.service"
  key() { sed -n "s/^$1=//p" "$unit"; }
  [ "$(key Documentation)" = "man:talvo-socketcan(8)" ] || fail "the unit's Documentation= is '$(key Documentation)'"
  [ "$(key DynamicUser)" = yes ] || [ -n "$(key User)" ] || fail "the unit runs the daemon as root"
  [ "$(key User)" != root ] || fail "the unit runs the daemon as root"
  [ "$(key AmbientCapabilities)" = CAP_NET_ADMIN ] || fail "AmbientCapabilities= is '$(key AmbientCapabilities)'"
  [ "$(key CapabilityBoundingSet)" = CAP_NET_ADMIN ] || fail "CapabilityBoundingSet= is '$(key CapabilityBoundingSet)'"
  key ExecStart | grep -q '^/usr/bin/talvo-socketcan ' || fail "ExecStart= is '$(key ExecStart)'"
  group=$(key SupplementaryGroups)
  rule=$root/usr/lib/udev/rules.d/70-talvo.rules
  [ -n "$group" ] || fail "the unit's user is in no group that reaches the modules' hidraw nodes"
  if grep '^KERNEL==' "$rule" | grep -v "GROUP=\"$group\""; then
    fail "the udev rule gives these hidraw nodes to another group than the unit's $group"
  fi
fi

# The documents, and their links.
python3 - "$root" "$tmp/depends" "$top/debian" <<'EOF' || fail "the documents' links"
import re, sys
from pathlib import Path, PurePosixPath
root, depends_file, debian = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
depends = {}
for line in depends_file.read_text().splitlines():
    name, _, rel = line.partition("\t")
    depends[name] = set(re.findall(r"(?:^|[,|])\s*([a-z0-9][a-z0-9+.-]+)", rel))
bad = []
for listing in sorted(debian.glob("*.docs")) + sorted(debian.glob("*.examples")):
    package = listing.stem
    sub = "examples/" if listing.suffix == ".examples" else ""
    for source in listing.read_text().split():
        shipped = root / f"usr/share/doc/{package}/{sub}{PurePosixPath(source).name}"
        if not shipped.is_file():
            bad.append(f"{package} does not ship {source} as {shipped.relative_to(root)}")
docs = sorted(p for p in root.glob("usr/share/doc/*/**/*") if ".md" in p.name)
for doc in docs:
    if doc.suffix != ".md":
        bad.append(f"{doc.relative_to(root)} is compressed: links to it find nothing")
        continue
    package = doc.relative_to(root).parts[3]
    for target in re.findall(r"\]\(([^()\s]+)\)", doc.read_text()):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
            continue
        path = target.partition("#")[0]
        resolved = (doc.parent / path).resolve()
        where = "/" + str(resolved.relative_to(root.resolve())) if resolved.is_relative_to(root.resolve()) else str(resolved)
        if not resolved.exists():
            bad.append(f"{doc.relative_to(root)}: the link {target} reaches nothing ({where})")
            continue
        parts = PurePosixPath(where).parts
        if parts[1:4] == ("usr", "share", "doc") and len(parts) > 4 and parts[4] != package \
                and parts[4] not in depends.get(package, ()):
            bad.append(f"{doc.relative_to(root)}: the link {target} is into {parts[4]}, "
                       f"which {package} does not depend on")
for line in bad:
    print(line, file=sys.stderr)
print(f"documents: {len(docs)} shipped, every link reaches an installed file")
sys.exit(1 if bad else 0)
EOF

# The Python package's metadata: python3-talvo is the way on Debian, pip the way elsewhere.
metadata=$(ls "$root"/usr/lib/python3/dist-packages/talvo-*.dist-info/METADATA)
first_deb=$(grep -n 'python3-talvo' "$metadata" | head -n 1 | cut -d: -f1)
first_pip=$(grep -n 'pip install' "$metadata" | head -n 1 | cut -d: -f1)
[ -n "$first_deb" ] || fail "the Python package's metadata never names python3-talvo"
[ -z "$first_pip" ] || [ "$first_deb" -lt "$first_pip" ] ||
  fail "the Python package's metadata tells of pip (line $first_pip) before python3-talvo (line $first_deb)"
echo "package contents test: python3 (>= $requires), the same $emulated exports ($core and $extensions), talvo-socketcan(8) and its unit, the documents and the metadata agree with the packages"
