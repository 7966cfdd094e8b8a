#!/usr/bin/env bash
# Runs one Windows program under Wine, for CTest (the cross build's CMAKE_CROSSCOMPILING_EMULATOR):
#
#   tools/wine-run.sh PROGRAM.exe [ARGS...]
#
# Passes the program's output and exit status through, and makes a failure that printed nothing
# say so: a program that never got to main (a DLL not found, a Wine that cannot start) otherwise
# fails in a few milliseconds without a word. Wine's own error lines (WINEDEBUG, e.g.
# -all,err+module) are printed after the program's output.
#
# The program's output goes to files, not to CTest's pipe: a Wine service started on the way
# would inherit a pipe and keep CTest waiting for its end.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
pid=

report() {
  local status=$1
  cat "$out"
  cat "$err" >&2
  if [ "$status" -ne 0 ] && [ ! -s "$out" ]; then
    echo "wine-run: $(basename "$prog") exited with status $status and printed nothing: it most" \
      "likely never started under Wine (WINEPREFIX=${WINEPREFIX:-unset}, WINEDEBUG=${WINEDEBUG:-unset})." >&2
    if [ -s "$err" ]; then
      echo "wine-run: Wine's own lines are above." >&2
    else
      echo "wine-run: Wine printed no error line either." >&2
    fi
  fi
  rm -f "$out" "$err"
}

prog=${1:?usage: wine-run.sh PROGRAM.exe [ARGS...]}
# CTest ends a test that overran its time-out with a signal: what the program printed until then
# still goes to the log.
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; echo "wine-run: stopped by a signal" >>"$err"; report 143; exit 143' TERM INT
wine "$@" </dev/null >"$out" 2>"$err" &
pid=$!
wait "$pid"
status=$?
report "$status"
exit "$status"
