#!/usr/bin/env bash
# Two devices by hand: two computers signed in to one account change the same items at nearly
# the same moment, and every edit must survive (the run that comes second finds a conflict and
# keeps both versions). A run that sends its replacement of a file the cloud no longer holds as
# it was listed overwrites the other device's edit, which is then in no file anywhere: not in
# the cloud, not in its trash, not on either computer.
#
# Each case is its own rounds. Per round, in a fresh temporary folder: a vesperon-testserver,
# two homes signed in as devices A and B, "doc.txt" (and what the case needs) made in the
# cloud and synced to both, then the case's changes and runs, then A, B, A, B run one after
# another to settle. A round loses an edit when some text written on either computer is found
# in no cloud file (live or trashed) and in no file of either sync folder. The cases:
#   together           both edit doc.txt; both runs wait on a barrier (a FIFO each, released
#                      together) and start at once.
#   many-deletes       A edits doc.txt and deletes 40 other files, each delete held 40 ms by
#                      the service; B edits doc.txt and starts 0.5 s after A.
#   many-replacements  A edits 200 files and doc.txt; B edits doc.txt and starts 0.5 s after A.
#   look-refused       A edits doc.txt and its run stands still just before its wait for the
#                      look once more; meanwhile B's edit of doc.txt is synced, then the next
#                      tree listing is refused, then A goes on.
#   cut-kill           as look-refused, but A is killed (SIGKILL) where it stands, no refusal.
#   cut-term           as cut-kill, with SIGTERM sent before A goes on.
#   old-delete-file    A deletes doc.txt, B edits it and starts 0.3 s after A.
#   old-delete-folder  A deletes folder D (it holds a file), B adds a file into D and starts
#                      0.3 s after A.
#   both-cut           both edit doc.txt, start at once and are each killed (SIGKILL) at a
#                      random moment of their first second.
# Each round prints one line: what was lost, the conflict copies left, whether both runs listed
# the tree before the first write (they overlapped), and any run that did not end as expected
# (exit 0, or 143 for the one sent SIGTERM; killed runs are not counted; a look that was to be
# refused and was not). A round that lost an edit also prints the service's request log of its
# runs in order, with their starts and ends, and its folder is kept (under KEEP_DIR, default
# TMPDIR or /tmp); SHOW_LOG=1 prints every round's log.
#
# Usage: bench/two_devices.sh [rounds per case] [cases]
#   rounds: 3 by default (all cases then take about 4 minutes on 2 cores); cases: names from
#   the list above, split by spaces (all by default). BUILD_DIR picks the build (build/; it needs
#   vesperon-sync and vesperon-testserver, built with the test seams as scripts/build does).
#   Exits 1 when any round lost an edit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-3}
all_cases="together many-deletes many-replacements look-refused cut-kill cut-term"
all_cases="$all_cases old-delete-file old-delete-folder both-cut"
read -ra cases <<<"${2:-$all_cases}"
sync_tool=$build/bin/vesperon-sync
server=$build/bin/vesperon-testserver
keep_dir=${KEEP_DIR:-${TMPDIR:-/tmp}}
# shellcheck source=bench/service_runs.sh
. "$root/bench/service_runs.sh"
for program in "$sync_tool" "$server"; do
  [ -x "$program" ] || { echo "two_devices: build $program first" >&2; exit 1; }
done
case $rounds in
  '' | *[!0-9]*) echo "two_devices: rounds is a count, not '$rounds'" >&2; exit 2 ;;
esac
for name in "${cases[@]}"; do
  case " $all_cases " in
    *" $name "*) ;;
    *) echo "two_devices: no case '$name' (cases: $all_cases)" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vesperon-two-devices-XXXXXX")
server_pid=""
racers=()
cleanup() {
  local pid
  for pid in ${racers[@]+"${racers[@]}"} $server_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Each run's start and end, for reading the request log of a round that lost an edit.
note_run() {
  printf '%s %s %s\n' "$1" "$2" "$(now_ms)" >>"$dir/runs.txt"
}

# One run in a home; its exit code is noted under `label` for the round's line.
codes=""
sync_in() {
  local home=$1 label=$2 code=0
  note_run "$(basename "$home")-$label" start
  HOME=$home XDG_DATA_HOME=$home/.local/share VESPERON_SERVICE_ORIGIN=$origin \
    "$sync_tool" >"$home.$label.out" 2>"$home.$label.err" || code=$?
  note_run "$(basename "$home")-$label" end
  note_code "$(basename "$home")-$label" "$code"
}

note_code() {
  [ "$2" = "${3:-0}" ] || codes="$codes $1=$2"
}

# A run in the background (its pid last in `racers`); with a FIFO it waits until the parent
# opens and closes it. Further arguments are variables for the run ("NAME=value").
start_racer() {
  local home=$1 label=$2 fifo=$3
  shift 3
  (
    [ -z "$fifo" ] || read -r _ <"$fifo" || true
    export HOME=$home XDG_DATA_HOME=$home/.local/share VESPERON_SERVICE_ORIGIN=$origin
    exec env "$@" "$sync_tool" >"$home.$label.out" 2>"$home.$label.err"
  ) &
  racers+=($!)
  [ -n "$fifo" ] || note_run "$(basename "$home")-$label" start
}

# Waits for racer `index`; its exit code is noted unless it was killed on purpose.
finish_racer() {
  local index=$1 label=$2 expected=${3:-0} code=0
  wait "${racers[$index]}" || code=$?
  note_run "$label" end
  [ "$expected" = killed ] || note_code "$label" "$code" "$expected"
}

# Two racers released together through a FIFO each.
start_together() {
  mkfifo "$dir/go-a" "$dir/go-b"
  start_racer "$a" race "$dir/go-a"
  start_racer "$b" race "$dir/go-b"
  # Each open returns once its racer waits on the other end; closing both lets them go.
  exec 7>"$dir/go-a" 8>"$dir/go-b"
  note_run a-race start
  note_run b-race start
  exec 7>&- 8>&-
}

# A's run, then B's `delay` seconds later.
start_staggered() {
  start_racer "$a" race ""
  sleep "$1"
  start_racer "$b" race ""
}

# Waits until A's run stands still at its hold point; false when it ended first.
held() {
  for _ in $(seq 1 1500); do
    [ "$(cat "$dir/hold" 2>/dev/null)" = held ] && return 0
    kill -0 "${racers[0]}" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# Which texts (one a line in $3) the cloud holds in any file, trashed ones by their hash: the
# numbers of those it lacks; the conflict copies it lists; whether both runs of the race (log
# $4) listed the tree before its first write, and how many replaces the race sent.
cloud_report() {
  python3 - "$origin" "$1" "$2" "$3" <<'PY'
import hashlib, json, sys, urllib.parse, urllib.request
origin, token, texts_path, log_path = sys.argv[1:5]
def get(url, headers=None):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {})) as r:
        return r.read()
with open(texts_path) as f:
    texts = [line.rstrip("\n") for line in f if line.strip()]
hashes = {hashlib.sha256((text + "\n").encode()).hexdigest(): i for i, text in enumerate(texts)}
found = set()
copies = []
for node in json.loads(get(origin + "/control/nodes"))["nodes"]:
    if node.get("kind") != "file":
        continue
    if "(vesperon)" in node["name"] or "(this computer)" in node["name"]:
        copies.append(("trash:" if node.get("trashed") else "") + node["path"])
    if node.get("sha256") in hashes:
        found.add(hashes[node["sha256"]])
    if not node.get("trashed"):
        body = get(origin + "/api/desktop.php?" + urllib.parse.urlencode(
            {"action": "download", "id": node["id"]}), {"X-Vesperon-Token": token})
        found.update(i for i, text in enumerate(texts) if text.encode() in body)
with open(log_path) as f:
    names = [entry.get("action") for entry in json.load(f)["requests"]]
# A run that writes lists the tree twice before its first write (its listing, then the look
# that write leaves on): a third listing before the race's first write is the other run's.
writes = ("replace", "delete", "rename", "upload", "part", "mkdir")
first_write = next((i for i, name in enumerate(names) if name in writes), None)
overlap = first_write is not None and names[:first_write].count("tree") >= 3
print("%d %d" % (overlap, names.count("replace")))
print("copies=" + "|".join(sorted(copies)))
print("missing=" + " ".join(str(i) for i in range(len(texts)) if i not in found))
PY
}

# The service's requests in order, with what they named, for a round that lost an edit; the
# runs' starts and ends (ms since the epoch) beside them.
print_log() {
  python3 - "$1" "$2" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    requests = json.load(f)["requests"]
marks = []
with open(sys.argv[2]) as f:
    for line in f:
        label, what, at = line.split()
        marks.append((int(at), "-- %s %s" % (label, what)))
def args(entry):
    out = dict(entry.get("query") or [])
    if isinstance(entry.get("body"), dict):
        out.update({k: v for k, v in entry["body"].items() if k != "password"})
    for field in entry.get("fields") or []:
        if "filename" in field:
            out["file"] = "%s (%d bytes)" % (field["filename"], field.get("size", -1))
        else:
            out[field["name"]] = field.get("value")
    out.pop("action", None)
    return " ".join("%s=%s" % (k, v) for k, v in out.items())
rows = []
for entry in requests:
    at = entry.get("at")
    at_ms = int(at) if isinstance(at, (int, float)) else 0
    fault = entry.get("fault")
    text = "#%d %s %s status=%s%s" % (
        entry["seq"], entry.get("action"), args(entry), entry.get("status"),
        " fault=" + json.dumps(fault) if fault else "")
    rows.append((at_ms, text))
everything = sorted(rows + marks, key=lambda row: row[0])
base = everything[0][0] if everything else 0
for at, text in everything:
    print("      +%5d ms %s" % (at - base, text))
PY
}

# Whether a sync folder holds `text` in any file.
local_has() {
  grep -rqF -- "$2" "$1/Vesperon" 2>/dev/null
}

# An edit, remembered for the loss check.
edit() {
  printf '%s\n' "$2" >"$1"
  printf '%s\n' "$2" >>"$dir/texts"
}

# The round's changes and runs, up to the settling runs.
play() {
  local kind=$1 file
  case $kind in
    together)
      edit "$a/Vesperon/doc.txt" "edit from A round $round"
      edit "$b/Vesperon/doc.txt" "edit from device B round $round"
      start_together
      finish_racer 0 a-race
      finish_racer 1 b-race
      ;;
    many-deletes)
      edit "$a/Vesperon/doc.txt" "edit from A round $round"
      find "$a/Vesperon/Old 1" -type f -delete
      edit "$b/Vesperon/doc.txt" "edit from device B round $round"
      control fault '{"kind":"delay","match":"delete","ms":40,"count":40}'
      start_staggered 0.5
      finish_racer 0 a-race
      finish_racer 1 b-race
      control clear-faults '{}'
      ;;
    many-replacements)
      edit "$a/Vesperon/doc.txt" "edit from A round $round"
      while IFS= read -r file; do
        edit "$file" "edit from A round $round of ${file##*/Vesperon/}"
      done < <(find "$a/Vesperon/Many 1" -type f | sort)
      edit "$b/Vesperon/doc.txt" "edit from device B round $round"
      start_staggered 0.5
      finish_racer 0 a-race
      finish_racer 1 b-race
      ;;
    look-refused | cut-kill | cut-term)
      edit "$a/Vesperon/doc.txt" "edit from A round $round"
      edit "$b/Vesperon/doc.txt" "edit from device B round $round"
      start_racer "$a" race "" \
        VESPERON_TEST_HOLD_AT="confirm wait" VESPERON_TEST_HOLD_MARK="$dir/hold"
      if ! held; then
        codes="$codes a-race=never-stood-still"
        finish_racer 0 a-race
        return
      fi
      note_run a-race held
      sync_in "$b" race
      case $kind in
        look-refused)
          control fault '{"kind":"error","match":"tree"}'
          : >"$dir/hold.release"
          finish_racer 0 a-race
          [ "$(control_reply faults '{}')" = '{"faults":[]}' ] ||
            codes="$codes a-race=look-not-refused"
          control clear-faults '{}'
          ;;
        cut-kill)
          {
            kill -KILL "${racers[0]}"
            finish_racer 0 a-race killed
          } 2>/dev/null
          ;;
        cut-term)
          kill -TERM "${racers[0]}"
          : >"$dir/hold.release"
          finish_racer 0 a-race 143
          ;;
      esac
      ;;
    old-delete-file)
      rm "$a/Vesperon/doc.txt"
      edit "$b/Vesperon/doc.txt" "edit from device B round $round"
      start_staggered 0.3
      finish_racer 0 a-race
      finish_racer 1 b-race
      ;;
    old-delete-folder)
      rm -rf "$a/Vesperon/D"
      edit "$b/Vesperon/D/new from B.txt" "new file from device B round $round"
      start_staggered 0.3
      finish_racer 0 a-race
      finish_racer 1 b-race
      ;;
    both-cut)
      edit "$a/Vesperon/doc.txt" "edit from A round $round"
      edit "$b/Vesperon/doc.txt" "edit from device B round $round"
      local first second early=0 late=1
      first=$(($(od -An -N2 -tu2 /dev/urandom) % 1000))
      second=$(($(od -An -N2 -tu2 /dev/urandom) % 1000))
      if [ "$second" -lt "$first" ]; then
        early=1 late=0
        set -- "$second" "$first"
      else
        set -- "$first" "$second"
      fi
      start_together
      {
        sleep "$(printf '0.%03d' "$1")"
        kill -KILL "${racers[$early]}" 2>/dev/null || true
        sleep "$(printf '0.%03d' $(($2 - $1)))"
        kill -KILL "${racers[$late]}" 2>/dev/null || true
        note_run "cuts-sent" -
        finish_racer 0 a-race killed
        finish_racer 1 b-race killed
      } 2>/dev/null  # (no "Killed" line from the shell)
      extra="; cut A at $first ms, B at $second ms"
      ;;
  esac
}

one_round() {
  local kind=$1
  round_started=$(now_ms)
  dir=$work/$kind-$round
  mkdir -p "$dir"
  : >"$dir/texts"
  : >"$dir/runs.txt"
  codes=""
  extra=""
  racers=()
  start_server "$dir/service"
  a=$dir/a
  b=$dir/b
  make_home "$a" "Device A"
  make_home "$b" "Device B"

  control file "{\"path\":\"doc.txt\",\"content\":\"seed round $round\\n\"}"
  case $kind in
    many-deletes) control populate '{"prefix":"Old","folders":1,"files":40,"size":64}' ;;
    many-replacements) control populate '{"prefix":"Many","folders":1,"files":200,"size":64}' ;;
    old-delete-folder) control file '{"path":"D/a.txt","content":"in D\n"}' ;;
  esac
  sync_in "$a" first
  sync_in "$b" first
  if ! grep -qx "seed round $round" "$a/Vesperon/doc.txt" 2>/dev/null ||
    ! grep -qx "seed round $round" "$b/Vesperon/doc.txt" 2>/dev/null; then
    echo "two_devices: $kind round $round: doc.txt did not reach both devices" >&2
    exit 1
  fi
  codes=""

  control clear-log '{}'
  : >"$dir/runs.txt"
  play "$kind"
  racers=()
  control_reply log '{}' >"$dir/race-log.json"

  sync_in "$a" settle1
  sync_in "$b" settle1
  sync_in "$a" settle2
  sync_in "$b" settle2
  control_reply log '{}' >"$dir/log.json"

  token_a=$(cat "$a/.local/share/VESPERON/device.token")
  report=$(cloud_report "$token_a" "$dir/texts" "$dir/race-log.json")
  read -r overlap replaces <<<"$(printf '%s\n' "$report" | sed -n 1p)"
  cloud_copies=$(printf '%s\n' "$report" | sed -n 's/^copies=//p')
  lost=()
  for index in $(printf '%s\n' "$report" | sed -n 's/^missing=//p'); do
    text=$(sed -n "$((index + 1))p" "$dir/texts")
    if ! local_has "$a" "$text" && ! local_has "$b" "$text"; then lost+=("$text"); fi
  done
  local_copies=$(cd "$dir" && find a/Vesperon b/Vesperon -type f \
    \( -name '*(vesperon)*' -o -name '*(this computer)*' \) | sort | paste -sd '|' -)
  cloud_here=$(printf '%s\n' "$cloud_copies" | tr '|' '\n' | grep -c . || true)
  local_here=$(printf '%s\n' "$local_copies" | tr '|' '\n' | grep -c . || true)

  ((++ran[$kind]))
  [ ${#lost[@]} = 0 ] || ((++lost_in[$kind]))
  [ "$cloud_here$local_here" = 00 ] || ((++copy_rounds[$kind]))
  cloud_left[$kind]=$((cloud_left[$kind] + cloud_here))
  local_left[$kind]=$((local_left[$kind] + local_here))
  [ "$overlap" = 0 ] || ((++overlapped[$kind]))
  [ -z "$codes" ] || ((++odd_codes[$kind]))

  line="$kind round $round:"
  if [ ${#lost[@]} != 0 ]; then
    line="$line LOST $(printf '"%s", ' "${lost[@]}" | sed 's/, $//');"
  else
    line="$line every edit kept;"
  fi
  if [ "$overlap" = 1 ]; then
    line="$line both listed before the first write ($replaces replace);"
  else
    line="$line one wrote before the other listed ($replaces replace);"
  fi
  line="$line copies: cloud ${cloud_copies:-none}, local ${local_copies:-none}"
  [ -z "$codes" ] || line="$line; exit codes:$codes"
  line="$line$extra"
  spent=$(($(now_ms) - round_started))
  printf '%s (%d.%d s)\n' "$line" $((spent / 1000)) $((spent % 1000 / 100))

  if [ ${#lost[@]} != 0 ] || [ -n "${SHOW_LOG:-}" ]; then
    echo "    requests from the race on, with the runs' starts and ends:"
    print_log "$dir/log.json" "$dir/runs.txt"
  fi
  stop_server
  if [ ${#lost[@]} != 0 ]; then
    kept=$(mktemp -d "$keep_dir/vesperon-two-devices-lost-$kind-$round-XXXXXX")
    mv "$dir" "$kept/"
    echo "    kept in $kept"
  else
    rm -rf "$dir"
  fi
}

declare -A ran lost_in copy_rounds cloud_left local_left overlapped odd_codes took
started=$(now_ms)
for kind in "${cases[@]}"; do
  ran[$kind]=0 lost_in[$kind]=0 copy_rounds[$kind]=0 cloud_left[$kind]=0 local_left[$kind]=0
  overlapped[$kind]=0 odd_codes[$kind]=0
  case_started=$(now_ms)
  for round in $(seq 1 "$rounds"); do one_round "$kind"; done
  took[$kind]=$((($(now_ms) - case_started) / 1000))
done

echo "== two devices: $rounds rounds per case in $((($(now_ms) - started) / 1000)) s"
total_lost=0
for kind in "${cases[@]}"; do
  printf '%-18s %d rounds, %d lost an edit, %d ended with conflict copies ' \
    "$kind" "${ran[$kind]}" "${lost_in[$kind]}" "${copy_rounds[$kind]}"
  printf '(%d in the cloud, %d on the computers), ' "${cloud_left[$kind]}" "${local_left[$kind]}"
  printf '%d with both listings before the first write, %d with an unexpected exit, %d s\n' \
    "${overlapped[$kind]}" "${odd_codes[$kind]}" "${took[$kind]}"
  total_lost=$((total_lost + lost_in[$kind]))
done
[ "$total_lost" = 0 ]
