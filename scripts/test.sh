#!/usr/bin/env bash
# Installs what is missing, then builds and runs the tests in three builds: optimised (every
# test, the benchmarks built, the installed copy checked), AddressSanitizer +
# UndefinedBehaviorSanitizer (every test) and ThreadSanitizer (every test that starts a thread, as
# recorded by the optimised run); then the fuzz targets. Each sanitizer build runs beside the test
# run before it, at idle priority. Any failing test or any sanitizer report
# fails the run. At the end (also after a failure) it prints the time of each step, the slowest
# compile steps and the slowest tests. Safe to run again: the build folders are reused.
# Environment: ORQ_JOBS (build jobs, default one per core within memory), ORQ_TEST_JOBS (test
# processes at once: by default five per core, at most one per GiB of free memory). The tests
# spend most of their time waiting for simulated exposures: a second or two of processor in a
# 45 s optimised group, and even under ThreadSanitizer, whose longest groups start first, three
# per core left two cores half idle for the first half of that run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/steps.sh

step "install-deps" bash scripts/install-deps.sh

# One job per core, but no more than the memory allows (sanitizer builds take ~1.5 GiB a job).
cores=$(nproc)
mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
mem_jobs=$(( mem_kib / 1572864 ))
jobs=$(( mem_jobs > 0 && mem_jobs < cores ? mem_jobs : cores ))
(( jobs >= 1 )) || jobs=1
jobs=${ORQ_JOBS:-$jobs}
# Test processes at once: no more than the memory holds either (a sanitized test process of a large
# sensor takes up to about 1 GiB; on a host of many cores and little memory more of them were
# killed for want of it).
mem_test_jobs=$(( mem_kib / 1048576 ))
(( mem_test_jobs >= 2 )) || mem_test_jobs=2
at_most_mem() { echo $(( $1 < mem_test_jobs ? $1 : mem_test_jobs )); }
test_jobs=${ORQ_TEST_JOBS:-$(at_most_mem $((5 * cores)))}

# The optimised tests' large blocks on huge pages too (the C library's allocator asks for them):
# fewer page faults left more of the cores to the build beside those tests.
export GLIBC_TUNABLES=glibc.malloc.hugetlb=1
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

# Sanitizer builds: light optimisation and line tables only, which keeps their compile time down
# while reports still name files and lines.
sanitizer_flags=(-DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1")

# Each sanitizer tree builds beside the test run before it, on the cores those tests leave idle.
configure_and_build "${release_tree[@]}"  # configured as scripts/demo.sh configures it
build_beside asan Debug -DORQ_SANITIZE=address "${sanitizer_flags[@]}"
rm -f "$threaded_list"
ORQ_THREADED_TESTS_LOG=$threaded_list run_tests release
finish_build_beside asan

build_beside tsan Debug -DORQ_SANITIZE=thread "${sanitizer_flags[@]}"
run_tests asan
finish_build_beside tsan
if [ -s "$threaded_list" ]; then
  ORQ_THREADED_TESTS=$threaded_list run_tests tsan -L threaded
else
  echo "no record of the tests that start threads: every test runs under ThreadSanitizer"
  run_tests tsan
fi
echo "== all tests passed in the release, asan and tsan builds"

# The parsers of outside data (dark-frame files, the camera's hot-pixel record) under the fuzzer.
step "fuzz" bash scripts/fuzz.sh 15
