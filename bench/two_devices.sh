#!/usr/bin/env bash
# Two devices by hand: each round, two computers signed in to one account both edit the same
# file, each differently, and start their sync runs at the same moment; both edits must
# survive (the run that comes second finds a conflict and keeps both versions). A run that
# sends its replacement of a file the cloud no longer holds as it was listed overwrites the
# other device's edit, which is then in no file anywhere: not in the cloud, not in its trash,
# not on either computer.
#
# Per round, in a fresh temporary folder: a vesperon-testserver, two homes signed in as
# devices A and B, "doc.txt" made in the cloud and synced to both, then "edit from A round N"
# and "edit from B round N" written into it, one on each computer. Both vesperon-sync runs
# wait on a barrier (a FIFO each, released together) and start at once; then A, B, A, B run
# one after another to settle. A round loses an edit when either text is found in no cloud
# file (live or trashed) and in no file of either sync folder. Each round prints one line:
# what was lost, the conflict copies left, whether both tree listings came before the first
# replace (the runs overlapped), and any run that did not exit with 0.
#
# Usage: bench/two_devices.sh [rounds]
#   rounds: 30 by default. BUILD_DIR picks the build (build/; it needs vesperon-sync and
#   vesperon-testserver). Exits 1 when any round lost an edit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-30}
sync_tool=$build/bin/vesperon-sync
server=$build/bin/vesperon-testserver
# shellcheck source=bench/service_runs.sh
. "$root/bench/service_runs.sh"
for program in "$sync_tool" "$server"; do
  [ -x "$program" ] || { echo "two_devices: build $program first" >&2; exit 1; }
done
case $rounds in
  '' | *[!0-9]*) echo "two_devices: rounds is a count, not '$rounds'" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/vesperon-two-devices-XXXXXX")
server_pid=""
racers=()
cleanup() {
  local pid
  for pid in ${racers[@]+"${racers[@]}"} $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One run in a home; its exit code is noted under `label` for the round's line.
codes=""
sync_in() {
  local home=$1 label=$2 code=0
  HOME=$home XDG_DATA_HOME=$home/.local/share VESPERON_SERVICE_ORIGIN=$origin \
    "$sync_tool" >"$home.$label.out" 2>"$home.$label.err" || code=$?
  note_code "$label" "$code"
}

note_code() {
  [ "$2" = 0 ] || codes="$codes $1=$2"
}

# A run that waits until its FIFO is opened and closed by the parent, then becomes the tool.
start_racer() {
  local home=$1 label=$2 fifo=$3
  (
    read -r _ <"$fifo" || true
    export HOME=$home XDG_DATA_HOME=$home/.local/share VESPERON_SERVICE_ORIGIN=$origin
    exec "$sync_tool" >"$home.$label.out" 2>"$home.$label.err"
  ) &
  racers+=($!)
}

# Which edits the cloud holds (any file, trashed ones by their hash), the conflict copies it
# lists, and whether both tree listings of the race came before its first replace.
cloud_report() {
  python3 - "$origin" "$1" "$2" "$3" "$4" <<'PY'
import hashlib, json, sys, urllib.parse, urllib.request
origin, token, text_a, text_b, log_path = sys.argv[1:6]
def get(url, headers=None):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {})) as r:
        return r.read()
nodes = json.loads(get(origin + "/control/nodes"))["nodes"]
found = {"A": False, "B": False}
copies = []
texts = {"A": text_a, "B": text_b}
for node in nodes:
    if node.get("kind") != "file":
        continue
    if "(vesperon)" in node["name"] or "(this computer)" in node["name"]:
        copies.append(("trash:" if node.get("trashed") else "") + node["path"])
    for key, text in texts.items():
        if node.get("sha256") == hashlib.sha256(text.encode()).hexdigest():
            found[key] = True
    if not node.get("trashed"):
        body = get(origin + "/api/desktop.php?" + urllib.parse.urlencode(
            {"action": "download", "id": node["id"]}), {"X-Vesperon-Token": token})
        for key, text in texts.items():
            if text.encode() in body:
                found[key] = True
with open(log_path) as f:
    names = [entry.get("action") for entry in json.load(f)["requests"]]
first_replace = names.index("replace") if "replace" in names else len(names)
overlap = names[:first_replace].count("tree") >= 2
print("%d %d %d %d" % (
    found["A"], found["B"], overlap, names.count("replace")))
print("copies=" + "|".join(sorted(copies)))
PY
}

# Whether a sync folder holds `text` in any file.
local_has() {
  grep -rqF -- "$2" "$1/Vesperon" 2>/dev/null
}

lost_rounds=0
copy_rounds=0
overlap_rounds=0
code_rounds=0
now_ms() { echo $(($(date +%s%N) / 1000000)); }
started=$(now_ms)
for round in $(seq 1 "$rounds"); do
  round_started=$(now_ms)
  dir=$work/round-$round
  mkdir -p "$dir"
  codes=""
  start_server "$dir/service"
  a=$dir/a
  b=$dir/b
  make_home "$a" "Device A"
  make_home "$b" "Device B"

  control file "{\"path\":\"doc.txt\",\"content\":\"seed round $round\\n\"}"
  sync_in "$a" first
  sync_in "$b" first
  if ! grep -qx "seed round $round" "$a/Vesperon/doc.txt" 2>/dev/null ||
    ! grep -qx "seed round $round" "$b/Vesperon/doc.txt" 2>/dev/null; then
    echo "two_devices: round $round: doc.txt did not reach both devices" >&2
    exit 1
  fi

  text_a="edit from A round $round"
  text_b="edit from B round $round"
  printf '%s\n' "$text_a" >"$a/Vesperon/doc.txt"
  printf '%s\n' "$text_b" >"$b/Vesperon/doc.txt"

  control clear-log '{}'
  mkfifo "$dir/go-a" "$dir/go-b"
  racers=()
  start_racer "$a" race "$dir/go-a"
  start_racer "$b" race "$dir/go-b"
  # Each open returns once its racer waits on the other end; closing both lets them go.
  exec 7>"$dir/go-a" 8>"$dir/go-b"
  exec 7>&- 8>&-
  code=0; wait "${racers[0]}" || code=$?; note_code A-race "$code"
  code=0; wait "${racers[1]}" || code=$?; note_code B-race "$code"
  racers=()
  control_reply log '{}' >"$dir/race-log.json"

  sync_in "$a" settle1
  sync_in "$b" settle1
  sync_in "$a" settle2
  sync_in "$b" settle2

  token_a=$(cat "$a/.local/share/VESPERON/device.token")
  report=$(cloud_report "$token_a" "$text_a" "$text_b" "$dir/race-log.json")
  read -r cloud_a cloud_b overlap replaces <<<"$(printf '%s\n' "$report" | sed -n 1p)"
  cloud_copies=$(printf '%s\n' "$report" | sed -n 's/^copies=//p')
  lost=""
  if [ "$cloud_a" = 0 ] && ! local_has "$a" "$text_a" && ! local_has "$b" "$text_a"; then
    lost="A"
  fi
  if [ "$cloud_b" = 0 ] && ! local_has "$a" "$text_b" && ! local_has "$b" "$text_b"; then
    lost="$lost${lost:+ and }B"
  fi
  local_copies=$(cd "$dir" && find a/Vesperon b/Vesperon -type f \
    \( -name '*(vesperon)*' -o -name '*(this computer)*' \) | sort | paste -sd '|' -)

  [ -z "$lost" ] || lost_rounds=$((lost_rounds + 1))
  [ -z "$cloud_copies$local_copies" ] || copy_rounds=$((copy_rounds + 1))
  [ "$overlap" = 0 ] || overlap_rounds=$((overlap_rounds + 1))
  [ -z "$codes" ] || code_rounds=$((code_rounds + 1))

  line="round $round:"
  if [ -n "$lost" ]; then line="$line LOST the edit from $lost;"; else line="$line both edits kept;"; fi
  if [ "$overlap" = 1 ]; then
    line="$line listings overlapped ($replaces replace);"
  else
    line="$line listings did not overlap ($replaces replace);"
  fi
  line="$line copies: cloud ${cloud_copies:-none}, local ${local_copies:-none}"
  [ -z "$codes" ] || line="$line; exit codes:$codes"
  spent=$(($(now_ms) - round_started))
  printf '%s (%d.%d s)\n' "$line" $((spent / 1000)) $((spent % 1000 / 100))

  stop_server
  rm -rf "$dir"
done

echo "== two devices: $rounds rounds in $((($(now_ms) - started) / 1000)) s"
echo "$overlap_rounds of $rounds rounds had both tree listings before the first replace"
echo "$copy_rounds of $rounds rounds ended with conflict copies"
echo "$code_rounds of $rounds rounds had a run that did not exit with 0"
echo "$lost_rounds of $rounds rounds lost an edit"
[ "$lost_rounds" = 0 ]
