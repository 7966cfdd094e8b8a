#!/usr/bin/env bash
# Repeats the test suites while a CPU-heavy job runs beside them, to show that no test is flaky
# on a busy machine. Starts stress-ng itself and stops it on the way out, whatever happens.
#
#   tools/repeat-under-load.sh [options] [phase...]
#
# Phases (default: suites windows vm):
#   suites    every CTest suite of the Linux builds (build-test, build-asan, build-tsan, as
#             ./run test made them), each with ctest --repeat until-fail:N; the VM test is left
#             to its own phase
#   windows   the Windows suite under Wine, N times in one build tree and one Wine server
#             (tools/test-windows.sh build-win --repeat until-fail:N)
#   vm        the VM test, N times (ctest -L vm --repeat until-fail:N in build-test)
#   fresh     .ci/run from a fresh clone of this tree's HEAD, --fresh times in a row; the clone is
#             made in a temporary folder beside this tree, so that its ../shared is this tree's
#   pinned    the same, --pinned times, pinned to processors 0 and 1 (taskset -c 0,1)
#
# Options:
#   --count N      repeats per suite (default 20)
#   --load PCT     the load of each stress-ng CPU worker, one per processor (default 60)
#   --fresh N      fresh-clone runs of the fresh phase (default 3)
#   --pinned N     fresh-clone runs of the pinned phase (default 2)
#   --no-load      no stress-ng (to compare)
#
# Ends with one line per phase: runs, result and time. Exits nonzero if any phase failed.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
count=20 load=60 fresh=3 pinned=2 use_load=1
phases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --fresh) fresh=$2; shift 2 ;;
    --pinned) pinned=$2; shift 2 ;;
    --no-load) use_load=0; shift ;;
    suites | windows | vm | fresh | pinned) phases+=("$1"); shift ;;
    -h | --help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "repeat-under-load: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
[ ${#phases[@]} -gt 0 ] || phases=(suites windows vm)
jobs=$(nproc 2>/dev/null || echo 2)
logdir=$(mktemp -d "${TMPDIR:-/tmp}/repeat-under-load.XXXXXX")
summary=()
failed=0

say() { printf '\n==> %s\n' "$*"; }
now() { date +%s.%N; }
since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.0f", e - s }'; }

# ---- The load ---------------------------------------------------------------------------------
stress_pid=
stop_load() {
  if [ -n "$stress_pid" ]; then
    kill -TERM "$stress_pid" 2>/dev/null
    wait "$stress_pid" 2>/dev/null
    stress_pid=
  fi
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT TERM
if [ "$use_load" = 1 ]; then
  if ! command -v stress-ng >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    lock=(-o DPkg::Lock::Timeout=600)
    $sudo apt-get "${lock[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends \
      $(sed 's/#.*//' tools/repeat-packages.txt)
  fi
  # One worker per processor, each busy for PCT percent of the time; a time-out of its own in
  # case this script is killed without a chance to stop it.
  stress-ng --cpu 0 --cpu-load "$load" --timeout 6h --quiet &
  stress_pid=$!
  say "load: stress-ng --cpu 0 --cpu-load $load (pid $stress_pid) on $jobs processors"
fi

# record <phase> <runs> <status> <seconds> <log>
record() {
  local result=passed
  [ "$3" -eq 0 ] || { result="FAILED (log $5)"; failed=1; }
  summary+=("$(printf '%-28s %-16s %4s s  %s' "$1" "$2" "$4" "$result")")
  echo "${summary[-1]}"
}

# ---- Phases -----------------------------------------------------------------------------------
run_suites() {
  local dir env_vars start status
  for dir in build-test build-asan build-tsan; do
    if [ ! -f "$dir/CTestTestfile.cmake" ]; then
      echo "repeat-under-load: no $dir (./run test makes it); left out"
      continue
    fi
    case "$dir" in
      build-asan) env_vars=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1) ;;
      build-tsan) env_vars=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
      *) env_vars=() ;;
    esac
    say "$dir: every suite but the VM, ctest --repeat until-fail:$count"
    start=$(now)
    env "${env_vars[@]}" ctest --test-dir "$dir" -LE vm --repeat "until-fail:$count" -j "$jobs" \
      --output-on-failure >"$logdir/$dir.log" 2>&1
    status=$?
    tail -n 3 "$logdir/$dir.log"
    record "$dir" "${count}x each test" "$status" "$(since "$start")" "$logdir/$dir.log"
  done
}

run_windows() {
  say "Windows suite under Wine, ctest --repeat until-fail:$count in one server"
  local start status
  start=$(now)
  tools/test-windows.sh build-win --repeat "until-fail:$count" >"$logdir/windows.log" 2>&1
  status=$?
  tail -n 3 "$logdir/windows.log"
  record "windows (Wine)" "${count}x each test" "$status" "$(since "$start")" "$logdir/windows.log"
}

run_vm() {
  say "VM test, ctest -L vm --repeat until-fail:$count"
  local start status
  if [ ! -f build-test/CTestTestfile.cmake ]; then
    echo "repeat-under-load: no build-test (./run test makes it); VM left out"
    return
  fi
  start=$(now)
  ctest --test-dir build-test -L vm --repeat "until-fail:$count" --output-on-failure \
    >"$logdir/vm.log" 2>&1
  status=$?
  tail -n 3 "$logdir/vm.log"
  record "vm" "${count}x" "$status" "$(since "$start")" "$logdir/vm.log"
}

# run_fresh <phase name> <runs> [command prefix...]
run_fresh() {
  local name=$1 runs=$2 i start status clone passed=0
  shift 2
  say "$name: .ci/run from a fresh clone of HEAD, $runs times ${*:+(under $*)}"
  local phase_start
  phase_start=$(now)
  for i in $(seq 1 "$runs"); do
    # Beside this tree, so that the clone's ../shared is the same as this tree's.
    clone=$(mktemp -d "$(dirname "$top")/ci-try-XXXX")
    git clone -q "$top" "$clone/repo" || { record "$name run $i" "clone" 1 0 "-"; return; }
    start=$(now)
    (cd "$clone/repo" && "$@" .ci/run) >"$logdir/$name-$i.log" 2>&1
    status=$?
    echo "$name run $i: status $status in $(since "$start") s; $(grep -a '^total:' "$logdir/$name-$i.log" | tail -n 1)"
    rm -rf "$clone"
    if [ "$status" -ne 0 ]; then
      grep -a -E 'Failed|FAILED|failed' "$logdir/$name-$i.log" | head -n 20
      record "$name" "run $i of $runs" "$status" "$(since "$phase_start")" "$logdir/$name-$i.log"
      return
    fi
    passed=$((passed + 1))
  done
  record "$name" "$passed in a row" 0 "$(since "$phase_start")" "-"
}

for phase in "${phases[@]}"; do
  case "$phase" in
    suites) run_suites ;;
    windows) run_windows ;;
    vm) run_vm ;;
    fresh) run_fresh fresh "$fresh" ;;
    pinned) run_fresh pinned "$pinned" taskset -c 0,1 ;;
  esac
done
stop_load

say "repeat-under-load: $([ "$use_load" = 1 ] && echo "stress-ng --cpu 0 --cpu-load $load" || echo "no load"), logs in $logdir"
printf '%s\n' "${summary[@]}"
exit "$failed"
