#!/usr/bin/env bash
# A bounded smoke run of one folder's libFuzzer targets (fuzz/NAME, a CMake project of its own):
# builds them with clang's libFuzzer, ASan and UBSan in a build directory of their own, then
# fuzzes each from its seeds in fuzz/NAME/corpus for a fixed time. New inputs go to the build
# directory's corpus; the seeds in the tree are only read. Exits non-zero when the build fails or
# a target finds a crash; the input that caused it is left in the build directory's artifacts/.
#
#   fuzz/run-smoke.sh NAME [BUILD_DIR]        in BUILD_DIR/NAME (default build-fuzz/NAME)
#   FUZZ_SECONDS=300 fuzz/run-smoke.sh NAME   for a longer run (seconds per target; default 20)
#
# NAME is one of the folders below; fuzz/descriptor, built without CMake, has its own script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
name=${1:-}
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || echo 2)

# What each folder holds: what its targets fuzz, the targets, whether its seeds are in one folder
# per target (corpus/TARGET) or shared (corpus/), and the libFuzzer options of its inputs.
case "$name" in
  core)
    what="the core's report handler, replies and transmit pump"
    targets=(report_handler replies transmit_pump) seeds=per-target
    options=(-rss_limit_mb=2048) ;;
  cli)
    what="the log-line parser of talvo replay"
    targets=(log_line) seeds=per-target
    options=(-max_len=512 -rss_limit_mb=1024) ;;
  monitor)
    what="talvo monitor's request handlers"
    targets=(request) seeds=per-target
    options=(-max_len=4096 -rss_limit_mb=1024) ;;
  dbc)
    # The format's keywords as a dictionary.
    what="the DBC reader and decoder"
    targets=(dbc) seeds=shared
    options=(-max_len=8192 -rss_limit_mb=2048 -dict="$here/dbc/dbc.dict") ;;
  socketcan)
    what="talvo-socketcan's slcan parser"
    targets=(slcan) seeds=shared
    options=(-rss_limit_mb=2048) ;;
  *)
    sed -n '2,11p' "$0" >&2
    echo "run-smoke: NAME is one of core, cli, monitor, dbc, socketcan" >&2
    exit 2 ;;
esac
build=${2:-$repo/build-fuzz}/$name
say() { echo "run-smoke $name: $*"; }
command -v clang++ >/dev/null || { say "clang++ not found (install clang)" >&2; exit 1; }

# CC for the projects that also compile C (the core's); the others do not look at it.
CC=clang CXX=clang++ cmake -S "$here/$name" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" || {
  say "cannot build the fuzz targets; libFuzzer comes with clang's runtime package" \
    "(Debian: libclang-rt-14-dev)" >&2
  exit 1
}

status=0
for target in "${targets[@]}"; do
  corpus=$here/$name/corpus
  [ "$seeds" = per-target ] && corpus=$corpus/$target
  log=$build/fuzz_$target.log
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  echo "== fuzz_$target, $seconds s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 "$build/fuzz_$target" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${options[@]}" \
    -artifact_prefix="$build/artifacts/$target/" "$build/corpus/$target" "$corpus" 2>"$log"; then
    tail -n 60 "$log" >&2
    say "fuzz_$target failed; see $log and $build/artifacts/$target/" >&2
    status=1
    continue
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec))' \
    "$log" || true
done
[ $status -eq 0 ] && say "$what passed ($seconds s each)"
exit $status
