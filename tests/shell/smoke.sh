#!/usr/bin/env bash
# Smoke test of the real program: under Xvfb with a D-Bus session, start `vesperon` in a
# temporary home against the local test service, wait until the page's calls of app_version and
# desktop_status were answered (seen through the report file, a seam only builds with
# VESPERON_TEST_SEAMS have), check that a second start hands over to the first and that the
# program ends with 0 and starts again, that the tray's picture folder goes with it (and one left
# by a process that is gone goes at the next start), and save a screenshot into the build
# folder. What the page shows is tested through WebDriver (tests/page).
#
#   smoke.sh VESPERON_BIN TESTSERVER_BIN BUILD_DIR      exit 0 pass, 1 fail, 77 skipped
set -uo pipefail
app=$1 server=$2 build=$3

for tool in xvfb-run dbus-run-session import; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- report"; cat "$work/report.txt" 2>/dev/null
  echo "--- steps"; cat "$work/steps.txt" 2>/dev/null
  echo "--- program output"; tail -n 40 "$work/app.log" 2>/dev/null
  exit 1
}

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
"$server" --data "$work/service" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 50); do grep -q '^listening on ' "$work/server.log" && break; sleep 0.1; done
origin=$(sed -n 's/^listening on //p' "$work/server.log")
[ -n "$origin" ] || fail "the test service did not start"

export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
export VESPERON_SERVICE_ORIGIN="$origin" VESPERON_TEST_REPORT="$work/report.txt"
export APP="$app" WORK="$work" SHOT="$build/shell-smoke.png"

# A picture folder left by a process that no longer runs (killed, or its display lost).
sh -c 'exit 0' &
gone=$!
wait "$gone"
mkdir -m 700 "$work/runtime/vesperon-tray-$gone-1-abcdef"
echo png >"$work/runtime/vesperon-tray-$gone-1-abcdef/vesperon-idle.png"

timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  wait_for() {  # at least $2 report lines matching $1, while the program runs
    for _ in $(seq 1 150); do
      n=$(grep -c "$1" "$WORK/report.txt" 2>/dev/null)
      [ "${n:-0}" -ge "$2" ] && return 0
      kill -0 $pid 2>/dev/null || return 1
      sleep 0.2
    done
    return 1
  }
  "$APP" >"$WORK/app.log" 2>&1 &
  pid=$!
  wait_for "^resolved desktop_status " 1
  ls -d "$XDG_RUNTIME_DIR"/vesperon-tray-* >"$WORK/tray-running.txt" 2>/dev/null
  sleep 2  # let it paint
  import -window root "$SHOT" 2>/dev/null
  # A second start finds the first one and ends at once with 0.
  timeout 15 "$APP" >"$WORK/second.log" 2>&1
  echo "second=$?" >"$WORK/steps.txt"
  kill -0 $pid 2>/dev/null && echo alive >>"$WORK/steps.txt"
  # Ended politely, it quits with 0; started again, its page calls the program again.
  kill -TERM $pid
  wait $pid
  echo "first=$?" >>"$WORK/steps.txt"
  "$APP" >>"$WORK/app.log" 2>&1 &
  pid=$!
  wait_for "^resolved app_version " 2
  kill -TERM $pid
  wait $pid
  echo "restart=$?" >>"$WORK/steps.txt"
  ls -d "$XDG_RUNTIME_DIR"/vesperon-tray-* >"$WORK/tray-after.txt" 2>/dev/null
' >>"$work/app.log" 2>&1

report="$work/report.txt"
[ -f "$report" ] || fail "the program wrote no report"
grep -q '^resolved app_version "0.1.21"$' "$report" || fail "app_version did not answer 0.1.21"
grep -q '^resolved desktop_status {"signedIn":false,' "$report" || fail "desktop_status did not answer"
grep -q '^second=0$' "$work/steps.txt" || fail "the second start did not end with 0"
grep -q '^alive$' "$work/steps.txt" || fail "the first instance did not survive the second start"
grep -q '^first=0$' "$work/steps.txt" || fail "the program did not end with 0"
[ "$(grep -c '^resolved app_version ' "$report")" -ge 2 ] || fail "the restarted page did not call"
grep -q '^restart=0$' "$work/steps.txt" || fail "the restarted program did not end with 0"
[ -d "$HOME/Vesperon" ] || fail "setup did not make the sync folder"
[ "$(wc -l <"$work/tray-running.txt")" -eq 1 ] && grep -q "/vesperon-tray-[0-9]*-[0-9]*-......$" \
  "$work/tray-running.txt" || fail "not one picture folder of the running program: $(cat "$work/tray-running.txt")"
[ ! -s "$work/tray-after.txt" ] || fail "picture folders outlived the program: $(cat "$work/tray-after.txt")"
[ -s "$SHOT" ] || fail "no screenshot"
echo "PASS (screenshot: $SHOT)"
