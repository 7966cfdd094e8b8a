#!/usr/bin/env bash
# A bounded smoke run of the DBC reader's fuzz target: builds it with clang's libFuzzer, ASan
# and UBSan in a build directory of its own, then fuzzes it from the seeds in fuzz/dbc/corpus
# with the format's keywords as a dictionary. Exits non-zero when the build fails or a crash is
# found; the input that caused it is left in the build directory.
#
#   fuzz/dbc/run-smoke.sh [BUILD_DIR]        (default: build-fuzz-dbc in the repository)
#   FUZZ_SECONDS=300 fuzz/dbc/run-smoke.sh   for a longer run (default 20 s)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-fuzz-dbc}
seconds=${FUZZ_SECONDS:-20}
command -v clang++ >/dev/null || { echo "run-smoke: clang++ not found (install clang)" >&2; exit 1; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" || {
    echo "run-smoke: cannot build fuzz_dbc; libFuzzer comes with clang's runtime package" \
        "(Debian: libclang-rt-14-dev)" >&2
    exit 1
}
mkdir -p "$build/corpus" "$build/artifacts"
echo "== fuzz_dbc, $seconds s"
if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 "$build/fuzz_dbc" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$here/dbc.dict" -artifact_prefix="$build/artifacts/" "$build/corpus" "$here/corpus" \
    2>"$build/fuzz_dbc.log"; then
    tail -n 60 "$build/fuzz_dbc.log" >&2
    echo "run-smoke: fuzz_dbc failed; see $build/fuzz_dbc.log and $build/artifacts/" >&2
    exit 1
fi
grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec))' \
    "$build/fuzz_dbc.log" || true
echo "run-smoke: the DBC reader passed ($seconds s)"
