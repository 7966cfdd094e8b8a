#!/usr/bin/env bash
# The consumer test of the Debian packages in OUTDIR (tools/deb/build.sh OUTDIR made them):
# a fresh Debian root is made with mmdebstrap from the archive, holding nothing but what a
# consumer needs besides our packages (compiler, cmake, pkg-config, python3-can, udev; systemd,
# kmod and man-db for the check of the SocketCAN unit; libcpp-httplib0.11, which talvo monitor
# links and dpkg -i does not fetch), and
# tools/deb/consumer/inside.sh runs in it: dpkg -i, use every package, purge, nothing left.
# A fresh root, not this machine, because this machine has every build dependency installed:
# a dependency our packages forget to declare would be met here by chance and go unnoticed,
# and installing and purging here would touch the system of whoever runs the tests.
#   tools/deb/consumer-test.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$(cd "$1" && pwd)
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

stage=$out/consumer
rm -rf "$stage"
mkdir -p "$stage/debs"
cp "$out"/*.deb "$stage/debs/"
cp "$here"/consumer/* "$stage/"
# Every public header of the tree must be installed, and compile on its own as C99.
(cd "$top/include" && ls -1 ./*.h | sed 's|^\./||') >"$stage/headers"
# The SocketCAN bridge joins the tools package wherever the tree has it.
[ -e "$top/docs/man/talvo-socketcan.8.scd" ] && touch "$stage/expect-socketcan"

# The archive this machine uses, suite and all, so the root matches the system the packages
# were built on.
sources=/etc/apt/sources.list.d/debian.sources
[ -e "$sources" ] || sources=/etc/apt/sources.list
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# Downloaded packages are kept for the next run in OUTDIR/apt-cache.
mkdir -p "$out/apt-cache"
start=$(date +%s)
mmdebstrap --variant=apt --quiet \
  --include=gcc,libc6-dev,make,cmake,pkg-config,python3-can,udev,systemd,kmod,man-db,libcpp-httplib0.11 \
  --skip=download/empty --skip=essential/unlink \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
  --setup-hook="sync-in '$out/apt-cache' /var/cache/apt/archives/" \
  --essential-hook="sync-out /var/cache/apt/archives '$out/apt-cache'" \
  --customize-hook="sync-out /var/cache/apt/archives '$out/apt-cache'" \
  --customize-hook='mkdir "$1"/consumer' \
  --customize-hook="sync-in '$stage' /consumer" \
  --customize-hook='chroot "$1" sh /consumer/inside.sh /consumer/debs /consumer' \
  "$suite" /dev/null "$sources"
echo "consumer test: $(($(date +%s) - start)) s in a fresh $suite root"
