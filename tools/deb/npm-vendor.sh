#!/usr/bin/env bash
# Puts the monitor page's npm packages (tools/cli/monitor/web/package-lock.json) into a copy of
# the source tree that a Debian package is built from, so that the package build itself needs
# neither npm nor the network, as Debian's builds must not: CMake takes the files from
# tools/cli/monitor/web/node_modules when they are there (tools/cli/monitor/monitor.cmake).
#   tools/deb/npm-vendor.sh TREE
set -euo pipefail
web=$1/tools/cli/monitor/web
command -v npm >/dev/null || { echo "npm-vendor: npm not found (the machine's node and npm)" >&2; exit 1; }
npm ci --prefix "$web" --no-audit --no-fund --loglevel=error >/dev/null
# npm's own record of the install holds nothing the build reads, and its times would make the
# tarball differ from run to run.
rm -f "$web/node_modules/.package-lock.json"
