#!/usr/bin/env bash
# Puts cpp-httplib's header-only httplib.h into DIR, for the Windows build of talvo monitor.
# Debian's libcpp-httplib-dev splits it into a header and a Linux shared library, which MinGW
# cannot link; the whole header is in Debian's source package. This fetches that source package,
# of the same version as the installed libcpp-httplib-dev, with apt-get and a source list of its
# own made from the system's (whose apt configuration stays as it is), and unpacks it with
# Debian's patches applied.
#
#   tools/httplib-source.sh DIR       (DIR/httplib.h; nothing is fetched when it is there)
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)
[ -f "$out/httplib.h" ] && exit 0
version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "httplib-source: libcpp-httplib-dev is not installed" >&2; exit 1; }
command -v dpkg-source >/dev/null || { echo "httplib-source: dpkg-source not found (dpkg-dev)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
# The source indexes of the archives this machine already takes its packages from: each of the
# system's "deb" entries, one-line or deb822, as a "deb-src" entry of its own list.
: >"$work/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$work/sources.list"
done
mkdir -p "$work/parts"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
done
opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
apt-get "${opts[@]}" update -qq
(cd "$work/src" && apt-get "${opts[@]}" source --download-only -qq "cpp-httplib=$version")
# apt-get checked the files against the signed index; dpkg-source would only warn that the
# .dsc signature's key is not in a keyring here.
dpkg-source -x "$work/src"/cpp-httplib_*.dsc "$work/src/tree" >/dev/null 2>&1
cp "$work/src/tree/httplib.h" "$work/src/tree/LICENSE" "$out/"
echo "httplib-source: cpp-httplib $version's httplib.h in $out"
