#!/usr/bin/env bash
# The end of the launcher in the real window: once the window is asked to close,
# the process is gone within a few seconds whatever the network does; a start in
# that time waits for it to be gone before it shows its own window; and an install
# it cut short resumes at the next start from what it had kept.
#   exit.sh <launcher binary> <build folder> <repository>
set -euo pipefail
launcher=$1 build=$2 repo=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/webdriver.sh"
wd_home
# The exit's budget is 5 s from the close request; the rest is room for a loaded machine.
bound=8
# Under the sanitizers, the leak scan at the process's end is no part of the
# launcher's exit, takes seconds on a loaded machine, and its report reaches no one
# here (the driver's log): it would only eat the room above.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

work=$SESSION_DIR/exit
mkdir -p "$work"
pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  wd_stop
}
trap stop_all EXIT

# serve NAME MODE [ARGS…]: a stall_server.py of its own folder $work/NAME; sets PORT.
serve() {
  local dir=$work/$1 i
  mkdir -p "$dir"
  python3 "$here/stall_server.py" "$2" "$dir" "${@:3}" 2>>"$dir/log" &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do
    [[ -f "$dir/port" ]] && break
    sleep 0.1
  done
  [[ -f "$dir/port" ]] || wd_fail "the $1 server did not start: $(cat "$dir/log")"
  PORT=$(cat "$dir/port")
}

# Whether a window of process $1 is mapped on the screen.
has_window() {
  local id
  for id in $(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*'); do
    xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $1\$" && return 0
  done
  return 1
}

# The close request, and when it was made: the exit's bound counts from there.
close_window() {
  CLOSED_AT=$(date +%s.%N)
  wd_close_window
}

# Waits for process $1 to end; fails past the bound, counted from the close request.
wait_gone() {
  local pid=$1
  wd_wait_gone "$pid" || true
  local took
  took=$(awk -v now="$(date +%s.%N)" -v then="$CLOSED_AT" 'BEGIN { printf "%.1f", now - then }')
  wd_alive "$pid" && wd_fail "the launcher still runs ${took} s after the close request"
  awk -v t="$took" -v b="$bound" 'BEGIN { exit !(t <= b) }' || wd_fail "the launcher ended ${took} s after the close request"
  echo "ended ${took} s after the close request"
}

# 1. A backend and an ingest that accept and never answer; a stored session, so the
# page's session resume waits on the backend.
serve silent silent
export CORVANTIS_BACKEND_URL="http://127.0.0.1:$PORT/" CORVANTIS_CDN_URL="http://127.0.0.1:$PORT/"
export CORVANTIS_SESSION_STORE=memory CORVANTIS_SESSION_TOKEN=stored-session
wd_start "$launcher"
first=$(wd_launcher_pid)
wd_wait 'return document.readyState === "complete" && !!window.__CORVANTIS_IPC__'
wd_wait_line "$work/silent/requests" '^open$'
close_window
# A second start while the first ends (its window gone, so the start does not hand
# over to it): its window comes only once the first is gone.
for ((i = 0; i < 100; i++)); do
  has_window "$first" || break
  sleep 0.1
done
has_window "$first" && wd_fail "the window did not close"
sleep 0.3
"$launcher" >"$work/second.log" 2>&1 &
second=$!
pids+=("$second")
# The first may end between the two reads: only a window seen while it still runs counts.
while wd_alive "$first"; do
  has_window "$second" && wd_alive "$first" &&
    wd_fail "a second launcher showed its window while the first was still ending"
  sleep 0.1
done
wait_gone "$first"
for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
  has_window "$second" && break
  wd_alive "$second" || wd_fail "the second start ended: $(cat "$work/second.log")"
  sleep 0.1
done
has_window "$second" || wd_fail "the second start showed no window"
kill "$second"
wait "$second" 2>/dev/null || true
wd_end_driver
unset CORVANTIS_SESSION_TOKEN

# 2. An install held mid-chunk: the sample product, its content through a proxy
# that lets one chunk through and then stalls every other one halfway.
read -r url devserver < <(bash "$repo/scripts/sample-backend" "$build" "$work/backend")
pids+=("$devserver")
serve held proxy "$url" 1
export CORVANTIS_BACKEND_URL="$url/" CORVANTIS_CDN_URL="http://127.0.0.1:$PORT/cdn/"
staging=$LOCALAPPDATA/Moonharbor/Game.staging
wd_start "$launcher"
first=$(wd_launcher_pid)
wd_wait 'return document.readyState === "complete" && !!window.__CORVANTIS_IPC__'
wd_exec 'window.__CORVANTIS_IPC__.invoke("start_install", {sku: "moonharbor.demo"}); return null' >/dev/null
wd_wait_line "$work/held/requests" '^held /chunks/'
wd_wait_line "$work/held/requests" '^sent /chunks/'
# The chunk that went through reaches its file: the install counts a chunk once it
# is written, and a loaded machine may take a while from the proxy's send to there.
for ((i = 0; i < WD_TIMEOUT * 4; i++)); do
  jq -e '.ok.progress.fetched >= 1' <<<"$(wd_invoke get_install_progress)" >/dev/null && break
  sleep 0.25
done
jq -e '.ok.progress.fetched >= 1' <<<"$(wd_invoke get_install_progress)" >/dev/null ||
  wd_fail "the chunk that went through was not written: $(wd_invoke get_install_progress)"
close_window
wait_gone "$first"
wd_end_driver
[[ -f "$staging/.corvantis-pending.json" ]] || wd_fail "the staging folder was not kept: $(ls -la "$staging" 2>&1)"

# The next start resumes: the install ends, and the chunk that was already there
# is not fetched again.
serve open proxy "$url" -1
export CORVANTIS_CDN_URL="http://127.0.0.1:$PORT/cdn/"
wd_start "$launcher"
wd_wait 'return document.readyState === "complete" && !!window.__CORVANTIS_IPC__'
# The page resumes the pending install on its own too, and the later of the two
# calls meets the slot taken: then the install to wait for is the page's. A page
# call after ours has ended finds the game up to date and fetches nothing.
got=$(wd_invoke start_install '{"sku": "moonharbor.demo"}')
if [[ "$got" == *'"install_in_progress"'* ]]; then
  for ((i = 0; i < WD_TIMEOUT * 4; i++)); do
    got=$(wd_invoke get_install_progress)
    [[ "$got" == '{"ok":null}' ]] && break
    sleep 0.25
  done
  [[ "$got" == '{"ok":null}' ]] || wd_fail "the resumed install did not end: $got"
else
  [[ "$got" == '{"ok":"1.0.0"}' ]] || wd_fail "the install at the next start: $got"
fi
[[ "$(cat "$LOCALAPPDATA/Moonharbor/Game/data/version.txt")" == 'Moonharbor sample game 1.0.0' ]] ||
  wd_fail "installed: $(ls -R "$LOCALAPPDATA/Moonharbor" | head -20)"
grep -q '^sent /chunks/' "$work/open/requests" || wd_fail "nothing was left to fetch"
while read -r _ path; do
  grep -qx "sent $path" "$work/open/requests" && wd_fail "fetched again at the next start: $path"
done < <(grep '^sent /chunks/' "$work/held/requests")
exit 0
