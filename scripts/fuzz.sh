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
for target in fuzz_dark_bmp fuzz_hot_pixel_record; do
  corpus=$dir/corpus/$target
  mkdir -p "$corpus"
  echo "== $target (${seconds}s)"
  "$dir/fuzz/$target" "$corpus" fuzz/seeds/$target -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
done
echo "== fuzz targets ran clean"
