#!/usr/bin/env bash
# Runs the whole cross of capture states, changes and classes (tests/unit/CaptureCrossTest.cpp) on
# the release build, in shards run side by side, and prints its number of combinations, how many
# passed, failed and were skipped (a class without the control or mode), how many never ran (a
# shard that crashed or was killed, named with the combination it was running), and the time it took.
# A failure names its combination; run it alone with ORQ_CROSS='<class[@option]>/<state>/<change>'.
# Usage: scripts/cross.sh [selection, default "all"; "*" stands for any part]
# Environment: ORQ_CROSS_JOBS (shards at once, default 12), ORQ_CROSS_TREE (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

selection=${1:-all}
jobs=${ORQ_CROSS_JOBS:-12}
tree=${ORQ_CROSS_TREE:-build/release}
program=$tree/tests/orq_tests
filter='Cross/CaptureCross.*'
[ -x "$program" ] || { echo "no $program: build the tree first" >&2; exit 1; }

export ORQ_CROSS=$selection
count=$("$program" --gtest_filter="$filter" --gtest_list_tests | grep -c '^  ' || true)
echo "== the cross ($selection): $count combinations, $jobs shards at once"

logs=$(mktemp -d)
start=$(date +%s)
pids=()
for ((i = 0; i < jobs; ++i)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i "$program" --gtest_filter="$filter" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
# A shard that ends other than by its tests' verdict (a crash, a kill) leaves combinations unrun:
# they are counted and named, and fail the run.
ended=()
for pid in "${pids[@]}"; do
  rc=0
  wait "$pid" || rc=$?
  ended+=("$rc")
done
seconds=$(($(date +%s) - start))

passed=$(cat "$logs"/*.log | grep -c '^\[       OK \] Cross/' || true)
skipped=$(cat "$logs"/*.log | grep -cE '^\[  SKIPPED \] Cross/.* \([0-9]+ ms\)$' || true)
failed=$(cat "$logs"/*.log | grep -E '^\[  FAILED  \] Cross/.* \([0-9]+ ms\)$' || true)
nfailed=$(printf '%s' "$failed" | grep -c . || true)
unrun=$((count - passed - skipped - nfailed))
for ((i = 0; i < jobs; ++i)); do
  case ${ended[$i]} in
  0 | 1) ;;
  *) echo "== shard $i ended with status ${ended[$i]} during: $(grep '^\[ RUN      \] Cross/' "$logs/$i.log" | tail -1 | sed 's/.*Reported\///')" ;;
  esac
done
if [ -n "$failed" ] || [ "$unrun" -ne 0 ]; then
  if [ -n "$failed" ]; then
    echo "== failed:"
    printf '%s\n' "$failed" | sed 's/.*GetParam() = /   /'
  fi
  echo "== the logs: $logs"
else
  rm -rf "$logs"
fi
echo "== $count combinations: $passed passed, $nfailed failed, $skipped skipped, $unrun not run, in $((seconds / 60)) min $((seconds % 60)) s"
[ "$nfailed" -eq 0 ] && [ "$unrun" -eq 0 ]
