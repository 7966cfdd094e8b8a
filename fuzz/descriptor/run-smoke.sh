#!/usr/bin/env bash
# A bounded smoke run of the report-descriptor fuzz target: builds it with clang's libFuzzer,
# ASan and UBSan in a build directory of its own and fuzzes for a fixed time from the seeds in
# corpus/. Exits non-zero when the build fails or the fuzzer finds a crash.
#
#   fuzz/descriptor/run-smoke.sh [BUILD_DIR]    (default: build-fuzz in the repository)
#   FUZZ_SECONDS=60 fuzz/descriptor/run-smoke.sh   for a longer run
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
cxx=${FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null || { echo "run-smoke: $cxx not found (install clang)" >&2; exit 1; }

mkdir -p "$build/descriptor-corpus" "$build/descriptor-artifacts"
"$cxx" -std=c++20 -g -O1 -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$repo" "$here/fuzz_descriptor.cpp" "$repo/platform/linux/hid_descriptor.cpp" \
    -o "$build/fuzz_descriptor" || {
    echo "run-smoke: cannot build the fuzz target; libFuzzer comes with clang's runtime package" \
        "(Debian: libclang-rt-14-dev, a recommendation of clang that --no-install-recommends skips)" >&2
    exit 1
}
# New inputs go to the build directory's corpus; the seeds in the tree are only read.
"$build/fuzz_descriptor" -max_total_time="$seconds" -max_len=4200 -timeout=5 \
    -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$build/descriptor-artifacts/" \
    "$build/descriptor-corpus" "$here/corpus"
echo "run-smoke: descriptor fuzzing passed ($seconds s)"
