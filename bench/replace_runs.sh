#!/usr/bin/env bash
# Many local edits sent in one run: a tree of small files written straight into the sync
# folder and uploaded by a first vesperon-sync run (and a second with nothing to do), then some
# of them edited here, then ONE measured run that sends those replacements to
# vesperon-testserver. Two cases: 5,000 files with 2,000 edited, and 20,000 with 5,000.
# Prints one line per case: the build, the case, the measured run's wall time (s) and peak
# memory (MB, /usr/bin/time -v), the tree listings it made (from the service's request log),
# then its CPU time (user + system, steadier than wall time on a busy machine) and as checks
# the replaces it sent and its exit code. The runs' own lines go to stderr.
# Figures only, nothing is asserted.
#
# Usage: bench/replace_runs.sh [files edits [files edits]]
#   (defaults 5000 2000 20000 5000; BUILD_DIR picks the build, default build/, and
#   BUILD_LABEL names it in the lines, by default its source's commit; the homes and the
#   service's data go in $TMPDIR)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cases=("${1:-5000}" "${2:-2000}")
if [ $# -ge 3 ]; then
  cases+=("$3" "${4:-$(($3 / 4))}")
elif [ $# -lt 1 ]; then
  cases+=(20000 5000)
fi
for n in "${cases[@]}"; do
  case $n in
    '' | *[!0-9]*) echo "replace_runs: counts are numbers, not '$n'" >&2; exit 2 ;;
  esac
done
for tool in vesperon-testserver vesperon-sync; do
  [ -x "$build/bin/$tool" ] || { echo "replace_runs: build $build/bin/$tool first" >&2; exit 1; }
done
if [ -z "${BUILD_LABEL:-}" ]; then
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
  BUILD_LABEL=$(git -C "${source_dir:-$build}" rev-parse --short HEAD 2>/dev/null || echo "$build")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vesperon-replace-runs-XXXXXX")
# shellcheck source=bench/service_runs.sh
. "$root/bench/service_runs.sh"
trap 'stop_server; rm -rf "$work"' EXIT

# $2 files of about 100 bytes in folders of 100 below $1; with $3 = N, rewrites N of them
# spread evenly instead (longer, so size and time both change).
write_tree() {
  python3 - "$1" "$2" "${3:-0}" <<'PY'
import os, sys
top, files, edits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def path(i):
    return os.path.join(top, "d%03d" % (i // 100), "f%05d.txt" % i)
if edits:
    for k in range(edits):
        i = k * files // edits
        with open(path(i), "w") as f:
            f.write("edited here %d\n" % i + "%0100d\n" % i)
else:
    for d in range((files + 99) // 100):
        os.makedirs(os.path.join(top, "d%03d" % d), exist_ok=True)
    for i in range(files):
        with open(path(i), "w") as f:
            f.write("%0100d\n" % i)
PY
}

# "m:ss.ss" or "h:mm:ss" from /usr/bin/time -v, in seconds.
wall_seconds() {
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }' <<<"$1"
}

for ((c = 0; c < ${#cases[@]}; c += 2)); do
  files=${cases[c]}
  edits=${cases[c + 1]}
  label=$files-files-$edits-edits
  start_server "$work/$label-service"
  home=$work/$label-home
  make_home "$home"
  write_tree "$home/Vesperon" "$files"
  measure "$label-up" "$home" >&2
  measure "$label-settle" "$home" >&2
  write_tree "$home/Vesperon" "$files" "$edits"
  measure "$label" "$home" >&2
  curl -sS "$origin/control/log" >"$work/$label.log"
  stop_server
  wall=$(wall_seconds "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' \
    "$work/$label.time")")
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$label.time")
  code=$(sed -n 's/.*Exit status: //p' "$work/$label.time")
  cpu=$(awk -F': ' '/(User|System) time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' \
    "$work/$label.time")
  read -r listings replaces held < <(jq -r '[.requests[].action] |
    "\(map(select(. == "tree")) | length) \(map(select(. == "replace")) | length) \(length)"' \
    "$work/$label.log")
  # The log holds the newest 20,000 requests; a fuller one may have lost the run's first.
  [ "$held" -lt 20000 ] || listings="$listings+"
  printf '%s %s %s s %s MB listings %s cpu %s s replaces %s exit %s\n' "$BUILD_LABEL" "$label" \
    "$wall" "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" "$listings" "$cpu" \
    "$replaces" "${code:-?}"
done
