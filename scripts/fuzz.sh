#!/usr/bin/env bash
# Builds the fuzz targets of the dark-frame reader and the hot-pixel record decoder with clang
# (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in build/fuzz and runs each for a
# bounded time. Usage: scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
dir=build/fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DORQ_BUILD_FUZZ=ON -DORQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_dark_bmp fuzz_hot_pixel_record

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets run side by side, each on a core of its own (both are single-threaded), each for the
# full time; their output is printed one after the other when both are done.
targets=(fuzz_dark_bmp fuzz_hot_pixel_record)
declare -A pids=()
for target in "${targets[@]}"; do
  corpus=$dir/corpus/$target
  mkdir -p "$corpus"
  "$dir/fuzz/$target" "$corpus" fuzz/seeds/$target -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 >"$dir/$target.log" 2>&1 &
  pids[$target]=$!
done
failed=0
for target in "${targets[@]}"; do
  rc=0
  wait "${pids[$target]}" || rc=$?
  echo "== $target (${seconds}s)"
  cat "$dir/$target.log"
  if [ "$rc" -ne 0 ]; then
    echo "$target failed ($rc)" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ]
echo "== fuzz targets ran clean"
