# Steps of the test scripts with their wall-clock times, and where the time went: sourced by
# scripts/test.sh and scripts/stress-tests.sh. On exit, also after a failure, prints the time of
# each step, the slowest compile steps of each build and the slowest tests of each test run.

source scripts/lib/configure.sh

step_names=()
step_seconds=()
built_dirs=()
tested_logs=()
steps_started=$SECONDS

# step <name> <command...>: runs the command as one timed step.
step() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  step_names+=("$name")
  step_seconds+=($((SECONDS - start)))
  return "$rc"
}

# configure_and_build <name> <build type> <cmake options...>: build/<name>.
configure_and_build() {
  local name=$1 type=$2 dir=build/$1
  shift 2
  step "$name configure" configure_tree "$name" "$type" "$@"
  built_dirs+=("$dir")
  step "$name build" cmake --build "$dir" -j "${jobs:-$(nproc)}"
}

# build_beside <name> <build type> <cmake options...>: configures build/<name>, then builds it in
# the background at the lowest priority (idle scheduling where the system has it), beside the test
# run that follows: those tests mostly wait for simulated exposures, and the build takes the cores
# they leave idle. Its output goes to build/<name>/build.log until finish_build_beside <name>.
declare -A beside_pids=()
build_beside() {
  local name=$1 type=$2 dir=build/$1
  shift 2
  step "$name configure" configure_tree "$name" "$type" "$@"
  built_dirs+=("$dir")
  local low=(nice -n 19)
  if chrt --idle 0 true 2>/dev/null; then low=(chrt --idle 0 nice -n 19); fi
  echo "== $name build, beside the next tests"
  # A process group of its own (not a session: the scheduler would then weigh it as a peer of the
  # tests), so that an early exit can stop the whole build.
  set -m
  (
    start=$SECONDS
    rc=0
    "${low[@]}" cmake --build "$dir" -j "${jobs:-$(nproc)}" >"$dir/build.log" 2>&1 || rc=$?
    echo $((SECONDS - start)) >"$dir/build.seconds"
    exit "$rc"
  ) </dev/null &
  beside_pids[$name]=$!
  set +m
}

# finish_build_beside <name>: waits for the build started by build_beside, then prints its output.
finish_build_beside() {
  local name=$1 dir=build/$1 rc=0
  step "$name build, rest waited for" wait "${beside_pids[$name]}" || rc=$?
  unset "beside_pids[$name]"
  cat "$dir/build.log"
  step_names+=("$name build, beside the tests (not in the total)")
  step_seconds+=("$(cat "$dir/build.seconds" 2>/dev/null || echo 0)")
  return "$rc"
}

# Stops the builds still running in the background (an early exit).
stop_builds_beside() {
  local pid
  for pid in "${beside_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  beside_pids=()
}

# Reports that must never appear in a test's output, even from a test that passed.
sanitizer_reports='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:'

# run_tests <name> [ctest options...]: every test of build/<name>, test_jobs at once.
run_tests() {
  local name=$1 dir=build/$1
  shift
  tested_logs+=("$dir/ctest-output.log")
  step "$name tests" run_ctest "$dir" "$@"
}

run_ctest() {
  local dir=$1 rc=0
  shift
  seed_test_costs "$dir"
  (cd "$dir" && ctest --output-on-failure -j "${test_jobs:-$(nproc)}" "$@") | tee "$dir/ctest-output.log" || rc=$?
  [ "$rc" -eq 0 ] || return "$rc"
  if grep -E -q "$sanitizer_reports" "$dir/Testing/Temporary/LastTest.log"; then
    grep -E -n -B2 -A20 "$sanitizer_reports" "$dir/Testing/Temporary/LastTest.log" | head -100
    echo "sanitizer report in $dir" >&2
    return 1
  fi
}

# seed_test_costs <tree>: CTest starts the tests it knows to be long first, from the times it
# recorded in a tree's last run. A tree that has none yet (a clean clone's sanitizer trees) takes
# the optimised tree's times, which name the same groups: otherwise its longest groups could
# start last and run on alone at the end. The record of failed tests stays the tree's own.
seed_test_costs() {
  local costs=$1/Testing/Temporary/CTestCostData.txt from=build/release/Testing/Temporary/CTestCostData.txt
  [ ! -f "$costs" ] && [ -f "$from" ] && [ "$1" != build/release ] || return 0
  mkdir -p "$(dirname "$costs")"
  sed '/^---$/,$d' "$from" >"$costs"
}

print_where_the_time_went() {
  local i dir log
  # A report only: `head` closing a pipe early must not turn into the run's exit status.
  set +e +o pipefail
  echo
  echo "== where the time went (wall clock, seconds)"
  for i in "${!step_names[@]}"; do printf '%7d  %s\n' "${step_seconds[$i]}" "${step_names[$i]}"; done
  printf '%7d  total\n' $((SECONDS - steps_started))
  for dir in "${built_dirs[@]}"; do
    [ -f "$dir/.ninja_log" ] || continue
    echo "-- slowest compile and link steps of $dir (last build)"
    # .ninja_log: start and end in ms, then the output; a rebuild appends, so keep the last entry.
    awk -F'\t' 'NR > 1 {t[$4] = $2 - $1} END {for (o in t) printf "%7.1f  %s\n", t[o] / 1000, o}' "$dir/.ninja_log" |
      sort -rn | head -8
  done
  for log in "${tested_logs[@]}"; do
    [ -f "$log" ] || continue
    echo "-- slowest tests of $(dirname "$log")"
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$log" | sort -rn | head -10 |
      awk '{printf "%7.1f  %s\n", $1, $2}'
  done
}
# The run keeps the exit status it had before the report.
trap 'rc=$?; stop_builds_beside; print_where_the_time_went; exit "$rc"' EXIT
