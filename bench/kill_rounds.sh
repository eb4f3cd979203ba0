#!/usr/bin/env bash
# Kill rounds by hand: for each seed, a tree of 160 files in folders is synced, then the real
# vesperon-sync is started and cut (SIGKILL or SIGTERM, at random) again and again against a
# slow test service, with random user changes here between cuts (moves, renames, swaps, edits,
# copies, deletes, new files, folder renames); runs then go to their end, and both sides must
# hold exactly what the user left. Each seed is one run of the sync test program's
# KillRoundsTest.DISABLED_ByHand, in a process of its own; a failing seed prints its history of
# cuts and changes and the differences. The same seed makes the same tree and changes.
#
# Usage: bench/kill_rounds.sh [seeds] [intervals in ms] [rounds]
#   seeds: a count (20: seeds 1 to 20) or a range (31-50); intervals: "300 1500" by default;
#   rounds: cut runs per seed, 8 by default. JOBS runs that many seeds side by side (1);
#   BUILD_DIR picks the build (build/, with the tests). Exits 1 when any seed differs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seeds=${1:-20}
intervals=${2:-"300 1500"}
rounds=${3:-8}
jobs=${JOBS:-1}
program=$build/bin/sync_tests
[ -x "$program" ] || { echo "kill_rounds: build $program first" >&2; exit 1; }
case $seeds in
  *-*) first=${seeds%-*} last=${seeds#*-} ;;
  *) first=1 last=$seeds ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/vesperon-kill-rounds-XXXXXX")
trap 'rm -rf "$work"' EXIT

one_seed() {
  local seed=$1 interval=$2 out=$work/$2-$1.out code=0
  KILL_ROUNDS_SEED=$seed KILL_ROUNDS_INTERVAL_MS=$interval KILL_ROUNDS_ROUNDS=$rounds \
    "$program" --gtest_also_run_disabled_tests --gtest_filter='KillRoundsTest.DISABLED_ByHand' \
    >"$out" 2>&1 || code=$?
  if [ "$code" = 0 ]; then
    echo "seed $seed every $interval ms: same as the user left"
  else
    echo "seed $seed every $interval ms: FAILED"
    sed -n '/^[^[]*Failure$/,/^\[  FAILED/p' "$out" | sed 's/^/    /'
  fi
}
export -f one_seed
export work rounds program

started=$(date +%s)
for interval in $intervals; do
  seq "$first" "$last" | xargs -P "$jobs" -I{} bash -c "one_seed {} $interval"
done | tee "$work/results"
echo "== kill rounds: $rounds rounds per seed, $(($(date +%s) - started)) s"
failed=0
for interval in $intervals; do
  total=$(grep -c "every $interval ms:" "$work/results" || true)
  bad=$(grep -c "every $interval ms: FAILED" "$work/results" || true)
  echo "every $interval ms: $bad of $total seeds differ from what the user did"
  failed=$((failed + bad))
done
[ "$failed" = 0 ]
