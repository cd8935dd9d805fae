# A small W3C WebDriver client for the window tests (bash, curl and jq), which
# drives the launcher's own window through WebKitWebDriver.
#
# Use: inside tests/window/session.sh (a display, session bus and HOME of its own),
#   source webdriver.sh
#   wd_home                        # a fresh HOME and XDG folders under a temporary folder
#   wd_start /path/to/corvantis-launcher [more launcher arguments…]
#   wd_wait 'return document.readyState === "complete"'
#   wd_exec 'return 1 + 1'                           # prints the JSON value: 2
#   wd_exec_async 'arguments[0](42)'                 # async script; the callback is the last argument
#   wd_invoke get_build_identity '{}'                # the page bridge: {"ok":…} or {"error":…}
#   wd_find_css 'a#link' ; wd_click "$WD_ELEMENT"
# Everything started here ends when the test script exits (wd_stop runs on EXIT).
# A failed request prints the driver's answer and ends the test with status 1.

WD_TMP=$(mktemp -d "${TMPDIR:-/tmp}/corvantis-window.XXXXXX")
WD_PORT=""
WD_DRIVER_PID=""
WD_SESSION=""
WD_ELEMENT=""
# Generous: other builds share the machine.
WD_TIMEOUT=${WD_TIMEOUT:-90}

wd_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Ends the driver and whatever launcher it still has: a driver that ends before it
# has ended its session leaves its launcher running.
wd_end_driver() {
  [[ -n "$WD_DRIVER_PID" ]] || return 0
  local left
  left=$(pgrep -P "$WD_DRIVER_PID" || true)
  kill "$WD_DRIVER_PID" 2>/dev/null || true
  wait "$WD_DRIVER_PID" 2>/dev/null || true
  WD_DRIVER_PID=""
  [[ -z "$left" ]] || kill $left 2>/dev/null || true
}

wd_stop() {
  if [[ -n "$WD_SESSION" ]]; then
    curl -s -m 20 -X DELETE "http://127.0.0.1:$WD_PORT/session/$WD_SESSION" >/dev/null 2>&1 || true
    WD_SESSION=""
  fi
  wd_end_driver
  rm -rf "$WD_TMP"
}
trap wd_stop EXIT

# The launcher's settings, logs and data under the session's private HOME (made by
# session.sh, which also holds the desktop's handler table and the web storage).
wd_home() {
  [[ -n "${SESSION_DIR:-}" && "$HOME" == "$SESSION_DIR"/* ]] || wd_fail "not inside session.sh"
  export LOCALAPPDATA="$HOME/appdata"
  mkdir -p "$LOCALAPPDATA"
  # No service is reachable: the page's calls fail fast instead of leaving the machine.
  export CORVANTIS_BACKEND_URL="http://127.0.0.1:9/" CORVANTIS_CDN_URL="http://127.0.0.1:9/"
  export CORVANTIS_SENTRY_DSN="" CORVANTIS_LOG_LEVEL=debug
  export CORVANTIS_SETTINGS_DIR="$HOME/settings" CORVANTIS_LOG_DIR="$HOME/logs" CORVANTIS_CRASH_DIR="$HOME/crashes"
}

# The launcher's log lines so far (all daily files).
wd_log() {
  cat "$CORVANTIS_LOG_DIR"/launcher.*.log 2>/dev/null || true
}

# Makes `recorder.desktop` the handler of each MIME type given; it appends each
# URI it is started with to $WD_TMP/opened.
wd_record_handler() {
  local tool="$WD_TMP/record-open"
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' "$WD_TMP/opened" > "$tool"
  chmod +x "$tool"
  local types
  types=$(printf '%s;' "$@")
  printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=%s\nNoDisplay=true\n' \
    "$tool" "$types" > "$XDG_DATA_HOME/applications/recorder.desktop"
  {
    echo '[Default Applications]'
    for t in "$@"; do echo "$t=recorder.desktop"; done
  } > "$XDG_CONFIG_HOME/mimeapps.list"
  update-desktop-database "$XDG_DATA_HOME/applications" 2>/dev/null || true
}

# Waits until $1 (a file) has a line matching the extended regex $2.
wd_wait_line() {
  local file=$1 pattern=$2 i
  for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
    [[ -f "$file" ]] && grep -Eq -- "$pattern" "$file" && return 0
    sleep 0.1
  done
  wd_fail "no line matching '$pattern' in $file"
}

# One read of the stat: a process reaped between two reads would otherwise look
# alive. No stat to read means gone; the state follows the last ") ".
wd_alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  [[ "${stat##*) }" != Z* ]]
}

# Waits until process $1 is gone; false if it still runs after WD_TIMEOUT.
wd_wait_gone() {
  local i
  for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
    wd_alive "$1" || return 0
    sleep 0.1
  done
  ! wd_alive "$1"
}

# The process id of the launcher the driver started.
wd_launcher_pid() {
  local i pid
  for ((i = 0; i < 100; i++)); do
    pid=$(pgrep -P "$WD_DRIVER_PID" | head -1 || true)
    [[ -n "$pid" ]] && echo "$pid" && return 0
    sleep 0.1
  done
  wd_fail "no launcher under the driver"
}

# Asks the window to close, as its close button does, once the driver has its
# answer; the session goes with the window.
wd_close_window() {
  wd_exec 'setTimeout(function () {
      window.__CORVANTIS_IPC__.invoke("plugin:window|close", {label: "main"});
    }, 200);
    return null' >/dev/null
  WD_SESSION=""
}

# The driver's last lines, for a failure that the driver's answer does not explain.
wd_driver_log() {
  tail -n 20 "$WD_TMP/driver.log" 2>/dev/null || true
}

wd_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# One request: method, path under the session (or absolute when it starts with
# "/"), optional JSON body. Prints the answer's "value".
wd_request() {
  local method=$1 path=$2 body=${3:-}
  local url="http://127.0.0.1:$WD_PORT"
  if [[ "$path" == /* ]]; then url+="$path"; else url+="/session/$WD_SESSION/$path"; fi
  local curl_args=(-s -m "$WD_TIMEOUT" -X "$method")
  [[ -z "$body" ]] || curl_args+=(-H 'Content-Type: application/json' --data-binary "$body")
  local answer
  answer=$(curl "${curl_args[@]}" "$url") || wd_fail "$method $path: no answer from the driver; its log: $(wd_driver_log)"
  if jq -e '.value | objects | has("error") and has("message")' <<<"$answer" >/dev/null 2>&1; then
    wd_fail "$method $path: $(jq -c .value <<<"$answer")"
  fi
  jq -c '.value' <<<"$answer"
}

# Starts WebKitWebDriver and a session whose browser is the launcher, started with
# --automation and the given arguments; the session drives the launcher's window.
wd_start() {
  local binary=$1
  shift
  WD_PORT=$(wd_free_port)
  WebKitWebDriver --port="$WD_PORT" >"$WD_TMP/driver.log" 2>&1 &
  WD_DRIVER_PID=$!
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -m 2 "http://127.0.0.1:$WD_PORT/status" >/dev/null 2>&1 && break
    sleep 0.1
  done
  local args
  args=$(jq -cn --args '$ARGS.positional' -- --automation "$@")
  local caps
  caps=$(jq -cn --arg bin "$binary" --argjson args "$args" \
    '{capabilities: {alwaysMatch: {"webkitgtk:browserOptions": {binary: $bin, args: $args}}}}')
  local value
  value=$(wd_request POST /session "$caps")
  WD_SESSION=$(jq -r '.sessionId' <<<"$value")
  [[ -n "$WD_SESSION" && "$WD_SESSION" != null ]] || wd_fail "no session: $value"
}

wd_exec() {
  wd_request POST execute/sync "$(jq -cn --arg s "$1" '{script: $s, args: []}')"
}

wd_exec_async() {
  wd_request POST execute/async "$(jq -cn --arg s "$1" '{script: $s, args: []}')"
}

# Runs until the script answers true.
wd_wait() {
  local i
  for ((i = 0; i < WD_TIMEOUT * 4; i++)); do
    [[ "$(wd_exec "$1")" == true ]] && return 0
    sleep 0.25
  done
  wd_fail "still false: $1"
}

# Calls the page bridge: prints {"ok": answer} or {"error": error value}.
wd_invoke() {
  local name=$1 args=${2:-'{}'}
  wd_exec_async "var done = arguments[arguments.length - 1];
    window.__CORVANTIS_IPC__.invoke($(jq -cn --arg n "$name" '$n'), $args).then(
      function (v) { done({ok: v}); }, function (e) { done({error: e}); });"
}

wd_find_css() {
  local value
  value=$(wd_request POST element "$(jq -cn --arg s "$1" '{using: "css selector", value: $s}')")
  WD_ELEMENT=$(jq -r 'to_entries[0].value' <<<"$value")
}

wd_click() {
  wd_request POST "element/$1/click" '{}' >/dev/null
}
