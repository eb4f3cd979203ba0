# Shared by the shell benchmarks: a vesperon-testserver in the background, homes signed in to
# it, deep folder chains, and vesperon-sync runs measured with /usr/bin/time -v. Sourced, not
# run; the caller sets `build` (the build folder) and `work` (a scratch folder removed at its
# end), and calls stop_server before it exits.

server_pid=""
origin=""

start_server() {
  local data=$1
  : >"$data.out"  # the background job opens it only once it runs
  "$build/bin/vesperon-testserver" --data "$data" --port 0 >"$data.out" 2>&1 &
  server_pid=$!
  origin=""
  for _ in $(seq 1 200); do
    origin=$(sed -n 's/^listening on //p' "$data.out")
    [ -n "$origin" ] && return
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$data.out" >&2
  echo "bench: no test service" >&2
  exit 1
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}

# POST /control/<op> with a JSON body; control_reply prints the reply.
control_reply() {
  curl -sS --fail-with-body -X POST "$origin/control/$1" -H 'Content-Type: application/json' \
    --data "$2"
}
control() { control_reply "$@" >/dev/null; }

# A home signed in to the running service as device $2 ("bench"): the token in the application
# folder, as sign-in leaves it.
make_home() {
  local home=$1 device=${2:-bench} token app
  token=$(curl -sS --fail-with-body -X POST "$origin/api/desktop.php" \
    -H 'Content-Type: application/json' \
    --data "{\"action\":\"login\",\"device\":\"$device\",\"email\":\"user@example.com\",\"password\":\"password\"}" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ ${#token} = 64 ] || { echo "bench: no device token for $device" >&2; exit 1; }
  app=$home/.local/share/VESPERON
  mkdir -p "$home/Vesperon" "$app"
  chmod 700 "$app"
  (umask 077 && printf '%s\n' "$token" >"$app/device.token")
}

# A chain of $2 nested folders "a" below $1, made through descriptors (its paths pass
# PATH_MAX); with $3 = yes a small file at each level, with $4 = yes one at the bottom.
make_chain() {
  python3 - "$1" "$2" "${3:-no}" "${4:-no}" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
def put(name, text):
    leaf = os.open(name, os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
    os.write(leaf, text)
    os.close(leaf)
for level in range(int(sys.argv[2])):
    os.mkdir("a", dir_fd=fd)
    child = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = child
    if sys.argv[3] == "yes":
        put("f.txt", b"level %d\n" % level)
if sys.argv[4] == "yes":
    put("bottom.txt", b"at the bottom\n")
os.close(fd)
PY
}

# One vesperon-sync run in the home, measured: wall time, peak memory, error lines, requests.
measure() {
  local label=$1 home=$2
  curl -sS -X POST "$origin/control/clear-log" -H 'Content-Type: application/json' --data '{}' >/dev/null
  local code=0
  HOME=$home XDG_DATA_HOME=$home/.local/share VESPERON_SERVICE_ORIGIN=$origin \
    /usr/bin/time -v "$build/bin/vesperon-sync" >"$work/$label.json" 2>"$work/$label.time" || code=$?
  local wall peak
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$label.time")
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$label.time")
  echo "== $label: exit $code, wall $wall, peak $((peak / 1024)) MB"
  jq -r '"message: \(.message)", "errors: \(.errors | length)", (.errors[] | "  \(.)")' \
    "$work/$label.json" 2>/dev/null | cut -c1-200 || tail -3 "$work/$label.time"
  echo "requests:" $(curl -sS "$origin/control/log" | jq -r '.requests[].action' | sort | uniq -c |
    awk '{printf "%s %s, ", $2, $1}')
}
