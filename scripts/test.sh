#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three builds: optimised,
# AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer. Any failing test or any
# sanitizer report fails the run. Safe to run again: the build folders are reused.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# One job per core, but no more than the memory allows (sanitizer builds take ~1.5 GiB a job).
cores=$(nproc)
mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
mem_jobs=$(( mem_kib / 1572864 ))
jobs=$(( mem_jobs > 0 && mem_jobs < cores ? mem_jobs : cores ))
(( jobs >= 1 )) || jobs=1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Reports that must never appear in a test's output, even from a test that passed.
sanitizer_reports='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:'

run_build() {
  local name=$1 type=$2; shift 2
  local dir=build/$name
  echo "== $name build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $name tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
  if grep -E -q "$sanitizer_reports" "$dir/Testing/Temporary/LastTest.log"; then
    grep -E -n -B2 -A20 "$sanitizer_reports" "$dir/Testing/Temporary/LastTest.log" | head -100
    echo "sanitizer report in the $name build" >&2
    return 1
  fi
}

# Sanitizer builds: light optimisation and line tables only, which keeps their compile time down
# while reports still name files and lines.
sanitizer_flags=(-DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1")
run_build release Release -DORQ_BUILD_BENCH=ON  # benchmarks are built, not run
run_build asan Debug -DORQ_SANITIZE=address "${sanitizer_flags[@]}"
run_build tsan Debug -DORQ_SANITIZE=thread "${sanitizer_flags[@]}"
echo "== all tests passed in the release, asan and tsan builds"
# The parsers of outside data (dark-frame files, the camera's hot-pixel record) under the fuzzer.
bash scripts/fuzz.sh 15
