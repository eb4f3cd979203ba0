#!/usr/bin/env bash
# One change to a synced folder of many files, each followed by one vesperon-sync run against
# vesperon-testserver: the folder renamed here, renamed in the cloud, deleted in the cloud, and
# (synced anew) removed here. Then two chains: one of nested folders removed here, and one with
# a file at each level whose top folder is renamed in the cloud. Prints each run's wall time
# and peak memory (/usr/bin/time -v), its error lines and its requests; the run before each
# change syncs everything, so the measured run does that change alone.
# Aim: what one folder change does to "sync.db" is one transaction, so each change of the
# 2,000-file folder runs in under 1 s, or, where the run removes the files here, close to the
# floor printed beside it (rm -rf of as many files). Figures only, nothing is asserted.
#
# Usage: bench/folder_change.sh [files] [chain levels] [chain levels with files]
#   (defaults 2000, 10000, 1900; BUILD_DIR picks the build, default build/; the homes and
#   the service's data go in $TMPDIR)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
files=${1:-2000}
levels=${2:-10000}
file_levels=${3:-1900}
for tool in vesperon-testserver vesperon-sync; do
  [ -x "$build/bin/$tool" ] || { echo "folder_change: build $build/bin/$tool first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vesperon-folder-change-XXXXXX")
# shellcheck source=bench/service_runs.sh
. "$root/bench/service_runs.sh"
trap 'stop_server; rm -rf "$work"' EXIT

echo "folder_change: a folder of $files files"
start_server "$work/service"
home=$work/home
make_home "$home"
control populate "{\"folders\":1,\"files\":$files,\"prefix\":\"Big\",\"size\":100}"
measure first-down "$home"
mv "$home/Vesperon/Big 1" "$home/Vesperon/Renamed here"
measure renamed-here "$home"
control rename '{"path":"Renamed here","name":"Renamed there"}'
measure renamed-in-cloud "$home"
control delete '{"path":"Renamed there"}'
measure deleted-in-cloud "$home"
# The floor of that run: the file system's own time to remove as many files.
mkdir "$work/floor"
for i in $(seq 1 "$files"); do printf '%0100d' "$i" >"$work/floor/file $i.txt"; done
sync
started=$(date +%s%N)
rm -rf "$work/floor"
echo "== floor: rm -rf of $files files, wall $(( ($(date +%s%N) - started) / 1000000 )) ms"
control populate "{\"folders\":1,\"files\":$files,\"prefix\":\"Again\",\"size\":100}"
measure second-down "$home"
rm -rf "$home/Vesperon/Again 1"
measure removed-here "$home"
measure nothing-to-do "$home"
stop_server

echo "folder_change: a chain of $levels folders removed here"
start_server "$work/chain-service"
chain_home=$work/chain-home
make_home "$chain_home"
make_chain "$chain_home/Vesperon" "$levels" no
measure chain-up "$chain_home"
rm -rf "$chain_home/Vesperon/a"
measure chain-removed-here "$chain_home"
stop_server

echo "folder_change: a chain of $file_levels folders with a file at each, top renamed in the cloud"
start_server "$work/files-service"
files_home=$work/files-home
make_home "$files_home"
make_chain "$files_home/Vesperon" "$file_levels" yes
measure files-chain-up "$files_home"
control rename '{"path":"a","name":"b"}'
measure files-chain-renamed-in-cloud "$files_home"
stop_server
