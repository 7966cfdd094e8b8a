#!/usr/bin/env bash
# Makes the Debian source package: the upstream tarball talvo_VERSION.orig.tar.gz from git
# archive (everything but debian/), and from it, with debian/ beside it, the .dsc and the
# .debian.tar.xz through dpkg-buildpackage -S. dpkg-source -x of the .dsc, then
# dpkg-buildpackage -b, rebuilds the packages anywhere.
#   tools/deb/source.sh OUTDIR      (the files land in OUTDIR/source)
# A clean work tree is archived as its HEAD commit, whose time the files get, so that the
# same commit gives the same tarball. With changes not yet committed (new files not ignored
# included), the tree as it is now is archived, stamped with the present time: a snapshot to
# try the packaging with, not a release.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)/source
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

cd "$top"
git rev-parse --git-dir >/dev/null 2>&1 || { echo "source package: $top is no git work tree" >&2; exit 1; }
name=$(dpkg-parsechangelog -S Source)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
upstream=${upstream#*:}
project=$(sed -n 's/^project(talvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$upstream" = "$project" ] || {
  echo "source package: debian/changelog has upstream version $upstream, CMakeLists.txt $project" >&2
  exit 1
}

if [ -z "$(git status --porcelain --untracked-files=normal)" ]; then
  tree=HEAD
  made="commit $(git rev-parse --short HEAD)"
else
  # The work tree as a tree object, through an index of its own: the real one is left alone.
  index=$(mktemp)
  trap 'rm -f "$index"' EXIT
  cp "$(git rev-parse --git-path index)" "$index"
  GIT_INDEX_FILE=$index git add -A
  tree=$(GIT_INDEX_FILE=$index git write-tree)
  made="the work tree with uncommitted changes"
fi

rm -rf "$out"
mkdir -p "$out"
orig=$out/${name}_$upstream.orig.tar.gz
git archive --format=tar --prefix="$name-$upstream/" "$tree" -- . ':(exclude)debian' |
  gzip -9n >"$orig"
tar -C "$out" -xzf "$orig"
# The monitor page's npm packages go into the upstream tarball, pinned by the lock file, so that
# the package builds without the network; the tarball is packed again in a fixed order, owner
# and time (the commit's, which git archive gave the other files).
"$top/tools/deb/npm-vendor.sh" "$out/$name-$upstream"
stamp=$(git log -1 --format=%ct HEAD)
(cd "$out" && tar --sort=name --mtime="@$stamp" --owner=0 --group=0 --numeric-owner \
  -cf - "$name-$upstream" | gzip -9n >"$orig")
git archive --format=tar "$tree" -- debian | tar -C "$out/$name-$upstream" -xf -

# -d: the build dependencies are for the binary build; making the source package needs only
# dpkg-dev and debhelper (debian/rules clean), which ./run installs.
if ! (cd "$out/$name-$upstream" && dpkg-buildpackage -S -d -us -uc --no-sign) >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log"
  echo "source package build failed; the whole log is $out/build.log" >&2
  exit 1
fi
rm -rf "${out:?}/$name-$upstream"
lintian --fail-on error,warning "$out"/*.dsc
echo "source package of $made:"
ls -1 "$out"/*.dsc "$out"/*.orig.tar.gz "$out"/*.debian.tar.*
