#!/usr/bin/env bash
# scripts/cross.sh counts the combinations a shard never ran: a shard killed before its tests end
# fails the run and is named, and a run whose shards all end counts none.
# Usage: cross-shards.sh <orq_tests program> <source tree>
set -uo pipefail
program=$1
source=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/tests"
# Shard 1 is killed as it starts, whenever ORQ_CROSS_KILL is set.
cat >"$tree/tests/orq_tests" <<WRAP
#!/usr/bin/env bash
if [ -n "\${ORQ_CROSS_KILL:-}" ] && [ "\${GTEST_SHARD_INDEX:-}" = 1 ]; then kill -KILL \$\$; fi
exec "$program" "\$@"
WRAP
chmod +x "$tree/tests/orq_tests"
selection='CCameraK24MC_Pro/Idle/B*'
fail() {
  echo "FAIL: $1"
  printf '%s\n' "$2"
  exit 1
}

out=$(ORQ_CROSS_JOBS=2 ORQ_CROSS_TREE=$tree bash "$source/scripts/cross.sh" "$selection" 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "a run whose shards all ended answered $rc" "$out"
grep -q ' 0 not run, ' <<<"$out" || fail "a run whose shards all ended counts combinations not run" "$out"

out=$(ORQ_CROSS_KILL=1 ORQ_CROSS_JOBS=2 ORQ_CROSS_TREE=$tree bash "$source/scripts/cross.sh" "$selection" 2>&1)
rc=$?
[ "$rc" -ne 0 ] || fail "a run with a killed shard answered success" "$out"
grep -q '== shard 1 ended with status 137' <<<"$out" || fail "the killed shard is not named" "$out"
grep -qE ' [1-9][0-9]* not run, ' <<<"$out" || fail "the killed shard's combinations are not counted" "$out"
grep -q '== the logs: ' <<<"$out" && rm -rf "$(sed -n 's/^== the logs: //p' <<<"$out")"
echo "cross.sh counts a killed shard's combinations as not run"
