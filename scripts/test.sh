#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three builds: optimised,
# AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer. Any failure or sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}
run_build build/release
run_build build/asan -DORQ_SANITIZE=address
run_build build/tsan -DORQ_SANITIZE=thread
