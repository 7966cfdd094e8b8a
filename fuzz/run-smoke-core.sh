#!/usr/bin/env bash
# A bounded smoke run of the core's fuzz targets (fuzz/core): builds them with clang's
# libFuzzer, ASan and UBSan in a build directory of their own, then fuzzes each from its seeds
# in fuzz/core/corpus for a fixed time. Exits non-zero when the build fails or a target finds
# a crash; the input that caused it is left in the build directory.
#
#   fuzz/run-smoke-core.sh [BUILD_DIR]        (default: build-fuzz-core in the repository)
#   FUZZ_SECONDS=300 fuzz/run-smoke-core.sh   for a longer run (seconds per target; default 20)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-fuzz-core}
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || echo 2)
command -v clang++ >/dev/null || { echo "run-smoke-core: clang++ not found (install clang)" >&2; exit 1; }

cmake -S "$here/core" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" || {
    echo "run-smoke-core: cannot build the fuzz targets; libFuzzer comes with clang's runtime" \
        "package (Debian: libclang-rt-14-dev)" >&2
    exit 1
}

status=0
for target in report_handler replies transmit_pump; do
    # New inputs go to the build directory's corpus; the seeds in the tree are only read.
    mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
    echo "== fuzz_$target, $seconds s"
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 "$build/fuzz_$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target/" \
        "$build/corpus/$target" "$here/core/corpus/$target" 2>"$build/fuzz_$target.log"; then
        tail -n 60 "$build/fuzz_$target.log" >&2
        echo "run-smoke-core: fuzz_$target failed; see $build/fuzz_$target.log and" \
            "$build/artifacts/$target/" >&2
        status=1
        continue
    fi
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec))' \
        "$build/fuzz_$target.log" || true
done
[ $status -eq 0 ] && echo "run-smoke-core: all core fuzz targets passed ($seconds s each)"
exit $status
