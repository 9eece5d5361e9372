#!/usr/bin/env bash
# Runs the tests of every test build that exists (build/release, build/asan, build/tsan, as
# scripts/test.sh leaves them) on a loaded machine, so that a test whose timing holds only on an
# idle one fails here before it lands: twice as many tests at once as there are cores, beside a
# CPU hog on every core. ThreadSanitizer runs the tests that start threads, as in scripts/test.sh.
# Usage: scripts/stress-tests.sh [rounds, default 1] [ctest options...]
# Environment: ORQ_STRESS_JOBS (tests at once, default 2 x cores), ORQ_STRESS_HOGS (busy
# processes beside them, default one per core), ORQ_STRESS_TREES (default "release asan tsan").
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/steps.sh

rounds=${1:-1}
shift || true
cores=$(nproc)
test_jobs=${ORQ_STRESS_JOBS:-$((2 * cores))}
hogs=${ORQ_STRESS_HOGS:-$cores}

# The shadow of a freed block is poisoned whole: for the full-frame buffers of the largest sensors
# that is tens of megabytes a close, which small pages made take seconds (huge pages: a quarter).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:no_huge_pages_for_shadow=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Lock-order reports keep one stack per mutex: the second (second_deadlock_stack=1) is recorded
# for every lock taken under another and made the ThreadSanitizer run about a tenth slower.
# ThreadSanitizer's shadow may take huge pages as well (the test programs ask for them for their
# large blocks).
export TSAN_OPTIONS=halt_on_error=1:no_huge_pages_for_shadow=0
threaded_list=$PWD/build/release/threaded-tests.txt

hog_pids=()
stop_hogs() {
  local pid
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  hog_pids=()
}
trap 'rc=$?; stop_hogs; print_where_the_time_went; exit "$rc"' EXIT
for ((i = 0; i < hogs; ++i)); do
  bash -c 'while :; do :; done' &
  hog_pids+=($!)
done
echo "== $test_jobs tests at once beside $hogs busy processes, $rounds round(s)"

failures=0
for ((round = 1; round <= rounds; ++round)); do
  for name in ${ORQ_STRESS_TREES:-release asan tsan}; do
    [ -f "build/$name/CTestTestfile.cmake" ] || continue
    args=()
    if [ "$name" = tsan ] && [ -s "$threaded_list" ]; then args=(-L threaded); fi
    if ORQ_THREADED_TESTS=$threaded_list run_tests "$name" "${args[@]}" "$@"; then
      echo "== round $round, $name: passed"
    else
      echo "== round $round, $name: FAILED" >&2
      failures=$((failures + 1))
    fi
  done
done
stop_hogs
[ "$failures" -eq 0 ] && echo "== every test passed under load" || { echo "== $failures failing runs" >&2; exit 1; }
