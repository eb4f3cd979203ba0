#!/usr/bin/env bash
# A chain of nested one-letter folders with a file at the bottom and a plain file beside it,
# synced by one vesperon-sync run each way against vesperon-testserver: up (the chain made
# here, the cloud empty) and down (the chain in the cloud, the sync folder empty), each followed
# by a run with nothing to do, and down once more after the chain's top folder was removed here. Prints each run's wall time and peak memory (/usr/bin/time -v),
# its error lines and its requests.
# Aim: under 20 s and 150 MB each way for 10,000 levels. Figures only, nothing is asserted.
#
# Usage: bench/deep_chain.sh [levels]   (default 10000; BUILD_DIR picks the build, default
#   build/; the homes and the service's data go in $TMPDIR)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
levels=${1:-10000}
for tool in vesperon-testserver vesperon-sync; do
  [ -x "$build/bin/$tool" ] || { echo "deep_chain: build $build/bin/$tool first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vesperon-deep-chain-XXXXXX")
# shellcheck source=bench/service_runs.sh
. "$root/bench/service_runs.sh"
trap 'stop_server; rm -rf "$work"' EXIT

echo "deep_chain: $levels levels"
mkdir -p "$work/up" "$work/down"

start_server "$work/up-service"
make_home "$work/up"
make_chain "$work/up/Vesperon" "$levels" no yes
printf 'beside the chain\n' >"$work/up/Vesperon/beside.txt"
measure up "$work/up"
measure up-again "$work/up"
stop_server

start_server "$work/down-service"
make_home "$work/down"
chain=$(printf 'a/%.0s' $(seq 1 "$levels"))
printf '{"path":"%sbottom.txt","content":"at the bottom\\n"}' "$chain" >"$work/chain.json"
curl -sS --fail-with-body -X POST "$origin/control/file" -H 'Content-Type: application/json' \
  --data @"$work/chain.json" >/dev/null
curl -sS --fail-with-body -X POST "$origin/control/file" -H 'Content-Type: application/json' \
  --data '{"path":"beside.txt","content":"beside the chain\n"}' >/dev/null
measure down "$work/down"
measure down-again "$work/down"
# The chain's top folder removed here: it comes back, as the cloud holds what never came down.
rm -rf "$work/down/Vesperon/a"
measure down-removed "$work/down"
stop_server
