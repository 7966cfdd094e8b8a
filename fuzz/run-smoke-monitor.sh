#!/usr/bin/env bash
# A bounded smoke run of talvo monitor's fuzz target (fuzz/monitor: its HTTP request handlers):
# builds it with clang's libFuzzer, ASan and UBSan in a build directory of its own, then fuzzes
# from the seeds in fuzz/monitor/corpus for a fixed time. Exits non-zero when the build fails or the
# target finds a crash; the input that caused it is left in the build directory.
#
#   fuzz/run-smoke-monitor.sh [BUILD_DIR]        (in BUILD_DIR/monitor, which may be shared with the
#                                            other smoke runs; default build-fuzz-monitor)
#   FUZZ_SECONDS=300 fuzz/run-smoke-monitor.sh   for a longer run (default 20 s)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:+$1/monitor}
build=${build:-$repo/build-fuzz-monitor}
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || echo 2)
command -v clang++ >/dev/null || { echo "run-smoke-monitor: clang++ not found (install clang)" >&2; exit 1; }

cmake -S "$here/monitor" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" || {
    echo "run-smoke-monitor: cannot build the fuzz target; libFuzzer comes with clang's runtime" \
        "package (Debian: libclang-rt-14-dev)" >&2
    exit 1
}
target=request
mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
echo "== fuzz_$target, $seconds s"
if ! "$build/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
    "$build/corpus/$target" "$here/monitor/corpus/$target" 2>"$build/fuzz_$target.log"; then
    tail -n 60 "$build/fuzz_$target.log" >&2
    echo "run-smoke-monitor: fuzz_$target failed; see $build/fuzz_$target.log and" \
        "$build/artifacts/$target/" >&2
    exit 1
fi
grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec))' \
    "$build/fuzz_$target.log" || true
echo "run-smoke-monitor: the request handlers passed ($seconds s)"
