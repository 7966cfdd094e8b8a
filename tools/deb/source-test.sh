#!/usr/bin/env bash
# The test of the source package in OUTDIR/source (tools/deb/source.sh OUTDIR made it, and
# tools/deb/build.sh OUTDIR the packages from the tree): dpkg-source -x must unpack it, and in
# a fresh Debian root holding nothing but what the source package declares it needs (apt-get
# build-dep of the .dsc), dpkg-source -x and dpkg-buildpackage -B, then -A (the packages of the
# architecture and those for all, built apart as Debian's build daemons do), must build from it
# the same packages, each with the same files and the same relations, as the tree gave. A file that
# git archive leaves out, or a build dependency that debian/control forgets, fails here.
#   tools/deb/source-test.sh OUTDIR
set -euo pipefail
out=$(cd "$1" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "source package test FAILED: $*" >&2; exit 1; }

dsc=$(ls "$out"/source/*.dsc 2>/dev/null | head -n 1)
[ -n "$dsc" ] || fail "no .dsc in $out/source (tools/deb/source.sh $1 makes it)"
stage=$out/source-test
rm -rf "$stage"
mkdir -p "$stage/in" "$stage/debs"
cp "$dsc" "$out"/source/*.orig.tar.* "$out"/source/*.debian.tar.* "$stage/in/"
dsc=$(basename "$dsc")
# Run in the root: the build dependencies that the .dsc names, and nothing else, then the build.
cat >"$stage/in/build.sh" <<'EOF'
set -eu
cd /build
t0=$(date +%s)
DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq "./$1" >/build/build-dep.log 2>&1 ||
  { cat /build/build-dep.log; exit 1; }
t1=$(date +%s)
dpkg-source -x "$1" tree >/build/extract.log 2>&1 || { cat /build/extract.log; exit 1; }
cd tree
# As Debian's build daemons build: the architecture's packages, then, apart, those for all.
for part in -B -A; do
  DEB_BUILD_OPTIONS="parallel=$2 nocheck" dpkg-buildpackage "$part" -us -uc --no-sign >/build/build.log 2>&1 ||
    { tail -n 60 /build/build.log; echo "dpkg-buildpackage $part failed"; exit 1; }
done
mkdir /build/debs
mv /build/*.deb /build/debs/
echo "source package test: build dependencies installed in $((t1 - t0)) s, packages built in $(($(date +%s) - t1)) s"
EOF

# Unpacked here as a user would: the checksums of the .dsc, the upstream tree with debian/ over it.
# (Unsigned, as every package of the tree is: the warning that says so is left out.)
(cd "$stage" && dpkg-source -x "in/$dsc" unpacked 2>&1 >/dev/null | grep -v 'extracting unsigned' >&2 || true)
[ -x "$stage/unpacked/debian/rules" ] && [ -e "$stage/unpacked/CMakeLists.txt" ] ||
  fail "dpkg-source -x $dsc gave no source tree with debian/rules"
rm -rf "$stage/unpacked"

sources=/etc/apt/sources.list.d/debian.sources
[ -e "$sources" ] || sources=/etc/apt/sources.list
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The archives are kept for the next run in a cache of their own, apart from the consumer test's,
# so that the two tests may run at once.
cache=$out/apt-cache-build
mkdir -p "$cache"
start=$(date +%s)
# shellcheck disable=SC2016
mmdebstrap --variant=apt --quiet --include=dpkg-dev \
  --skip=download/empty --skip=essential/unlink \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
  --setup-hook="sync-in '$cache' /var/cache/apt/archives/" \
  --essential-hook="sync-out /var/cache/apt/archives '$cache'" \
  --customize-hook='mkdir "$1"/build' \
  --customize-hook="sync-in '$stage/in' /build" \
  --customize-hook="chroot \"\$1\" sh /build/build.sh $dsc $jobs" \
  --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
  --customize-hook="sync-out /build/debs '$stage/debs'" \
  "$suite" /dev/null "$sources" || fail "the packages did not build from $dsc in a fresh root"
echo "source package test: built from $dsc in a fresh $suite root in $(($(date +%s) - start)) s"

# The same packages, file for file, with the same relations to others.
contents() { dpkg-deb -c "$1" | awk '{ print $1, $6 }' | sort; }
relations() { for f in Depends Recommends Suggests Pre-Depends Multi-Arch; do printf '%s: %s\n' "$f" "$(dpkg-deb -f "$1" "$f")"; done; }
count=0
for deb in "$out"/*.deb; do
  name=$(basename "$deb")
  case $name in *-dbgsym_*) continue ;; esac
  rebuilt=$stage/debs/$name
  [ -e "$rebuilt" ] || fail "$name was not built from the source package"
  diff <(contents "$deb") <(contents "$rebuilt") || fail "$name from the source package holds other files"
  diff <(relations "$deb") <(relations "$rebuilt") || fail "$name from the source package has other relations"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "no packages in $out to compare with"
echo "source package test: the $count packages built from it hold the same files as those built from the tree"
