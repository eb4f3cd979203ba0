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
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The chain goes below $1, one level at a time through descriptors: its paths pass PATH_MAX.
make_chain() {
  python3 - "$1" "$levels" <<'EOF'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
for _ in range(int(sys.argv[2])):
    os.mkdir("a", dir_fd=fd)
    child = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = child
leaf = os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
os.write(leaf, b"at the bottom\n")
os.close(leaf)
os.close(fd)
EOF
  printf 'beside the chain\n' >"$1/beside.txt"
}

start_server() {
  local data=$1
  : >"$data.out"  # the background job opens it only once it runs
  "$build/bin/vesperon-testserver" --data "$data" --port 0 >"$data.out" 2>&1 &
  server_pid=$!
  origin=""
  for _ in $(seq 1 100); do
    origin=$(sed -n 's/^listening on //p' "$data.out")
    [ -n "$origin" ] && break
    sleep 0.1
  done
  [ -n "$origin" ] || { cat "$data.out" >&2; echo "deep_chain: no test service" >&2; exit 1; }
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

# A home signed in to the running service.
make_home() {
  local home=$1 token
  token=$(curl -sS --fail-with-body -X POST "$origin/api/desktop.php" \
    -H 'Content-Type: application/json' \
    --data '{"action":"login","device":"bench","email":"user@example.com","password":"password"}' |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  mkdir -p "$home/Vesperon" "$home/.local/share/VESPERON"
  chmod 700 "$home/.local/share/VESPERON"
  (umask 077 && printf '%s\n' "$token" >"$home/.local/share/VESPERON/device.token")
}

# One vesperon-sync run in the home, measured.
measure() {
  local label=$1 home=$2
  curl -sS -X POST "$origin/control/clear-log" -H 'Content-Type: application/json' --data '{}' >/dev/null
  local code=0
  HOME=$home XDG_DATA_HOME=$home/.local/share VESPERON_SERVICE_ORIGIN=$origin \
    /usr/bin/time -v "$build/bin/vesperon-sync" >"$work/$label.json" 2>"$work/$label.time" || code=$?
  local wall peak
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$label.time")
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$label.time")
  echo "== $label, $levels levels: exit $code, wall $wall, peak $((peak / 1024)) MB"
  jq -r '"message: \(.message)", "errors: \(.errors | length)", (.errors[] | "  \(.)")' \
    "$work/$label.json" 2>/dev/null | cut -c1-200 || tail -3 "$work/$label.time"
  echo "requests:" $(curl -sS "$origin/control/log" | jq -r '.requests[].action' | sort | uniq -c |
    awk '{printf "%s %s, ", $2, $1}')
}

mkdir -p "$work/up" "$work/down"

start_server "$work/up-service"
make_home "$work/up"
make_chain "$work/up/Vesperon"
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
