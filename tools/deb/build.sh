#!/usr/bin/env bash
# Builds the Debian packages from the source tree and checks them with lintian.
#   tools/deb/build.sh OUTDIR
# The tree is copied to OUTDIR/src first (the files git knows of, committed or not), so that
# the build sees nothing of other build directories and leaves the tree itself clean. The
# packages land in OUTDIR; lintian's findings fail the build unless debian/*.lintian-overrides
# explains them.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

rm -rf "$out/src" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$out/src"
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$out/src" -xf -
else
  tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$out/src" -xf -
fi

# The monitor page's npm packages, so that the package build needs no network.
"$top/tools/deb/npm-vendor.sh" "$out/src"

# Debian's own tools only: a Python or compiler earlier in PATH (pyenv, /usr/local) is not what
# the packages are for.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
start=$(date +%s)
if ! (cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" \
  dpkg-buildpackage -b -us -uc --no-sign) >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"
  echo "package build failed; the whole log is $out/build.log" >&2
  exit 1
fi
echo "packages built in $(($(date +%s) - start)) s:"
ls -1 "$out"/*.deb

# --fail-on: any error or warning that no override explains fails here.
lintian --fail-on error,warning --display-info \
  "$out"/*.deb
echo "lintian: no errors or warnings"
echo "install: sudo apt install $(ls "$out"/*.deb | grep -v -- '-dbgsym_' | sed "s|^$PWD/|./|" | tr '\n' ' ')"
