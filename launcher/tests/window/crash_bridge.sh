#!/usr/bin/env bash
# The crash-report bridge in the real window. With crash reporting on and the
# crash-report service on loopback (tools/devserver keeps each envelope as a file),
# an error thrown in the page arrives as one scrubbed event carrying the page's
# breadcrumbs. With crash reporting off, the same error sends nothing and the
# bridge's two operations are not there.
#   crash_bridge.sh <launcher binary> <devserver binary> <version>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
launcher=$1 devserver=$2 version=$3
wd_home

mkdir -p "$WD_TMP/data"
"$devserver" --data "$WD_TMP/data" --ingest "$WD_TMP/ingest" >"$WD_TMP/devserver.url" 2>"$WD_TMP/devserver.log" </dev/null &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; wd_stop' EXIT
url=""
for ((i = 0; i < 100; i++)); do
  url=$(head -n 1 "$WD_TMP/devserver.url" 2>/dev/null || true)
  [[ -n "$url" ]] && break
  sleep 0.1
done
[[ -n "$url" ]] || wd_fail "the devserver did not start: $(cat "$WD_TMP/devserver.log")"
export CORVANTIS_SENTRY_DSN="http://pubkey@${url#http://}/7"

envelope_count() { curl -s -m 10 "$url/ingest/envelope" | jq '.files | length'; }
frontend_count() { wd_log | jq -s '[.[] | select(.target == "frontend")] | length'; }
throw_in_page() {
  wd_exec 'setTimeout(function () {
      throw new TypeError("failed at C:\\Users\\alice\\AppData\\x for bob@example.com");
    }, 0);
    return null' >/dev/null
}
shell_ready='return document.readyState === "complete" && !!window.__CORVANTIS_IPC__ &&
  document.querySelector("#sidebar [aria-current=page]") !== null'

# ---- crash reporting on (no settings file) ----
wd_start "$launcher"
first=$(wd_launcher_pid)
wd_wait "$shell_ready"
[[ "$(wd_exec 'return typeof window.corvantisCrashBridge')" == '"undefined"' ]] ||
  wd_fail "the page script left a global behind"
# Breadcrumbs: a click that changes the view, a console warning.
wd_find_css '#sidebar [data-id="settings"]'
wd_click "$WD_ELEMENT"
wd_wait 'return document.querySelector("#sidebar [aria-current=page]").getAttribute("data-id") === "settings"'
wd_exec 'console.warn("signed in as alice@example.com"); return null' >/dev/null
throw_in_page

for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
  [[ "$(envelope_count)" -ge 1 ]] && break
  sleep 0.1
done
[[ "$(envelope_count)" -ge 1 ]] || wd_fail "no envelope arrived; the log: $(wd_log | tail -5)"
sleep 2
[[ "$(envelope_count)" == 1 ]] || wd_fail "$(envelope_count) envelopes for one error"
name=$(curl -s -m 10 "$url/ingest/envelope" | jq -r '.files[0]')
event=$(curl -s -m 10 "$url/ingest/envelope/$name" | tail -n 1)
check() {
  jq -e "$1" <<<"$event" >/dev/null || wd_fail "event does not hold $1: $(jq -c . <<<"$event")"
}
check '.platform == "javascript" and .level == "error"'
check ".release == \"corvantis-launcher@$version\" and .environment == \"stable\""
check '.exception.values | length == 1'
check '.exception.values[0].type == "TypeError"'
check '.exception.values[0].value == "failed at C:\\Users\\<user>\\AppData\\x for <redacted-email>"'
# The driver's scripts have no file of their own; the position is the thrower's.
check '.exception.values[0].stacktrace.frames | length >= 1 and (last | .lineno > 0 and .colno > 0)'
crumbs='.breadcrumbs.values'
check "any($crumbs[]; .category == \"navigation\" and .data.from == \"Home\" and .data.to == \"Settings\")"
check "any($crumbs[]; .category == \"ui.click\" and (.message | startswith(\"SETTINGS\")))"
check "any($crumbs[]; .category == \"console\" and .level == \"warning\" and .message == \"signed in as <redacted-email>\")"
# The page's own report to the launcher's log is still made.
wd_log | jq -se 'any(.target == "frontend" and (.fields.message | contains("failed at")))' >/dev/null ||
  wd_fail "the page's own error report is missing"

# Texts that are not well-formed as they stand: a warning whose cut falls inside
# an emoji, and an error whose message holds a lone half. Native code reads only
# well-formed text, so the page must mend both or lose the report.
wd_exec 'console.warn("x".repeat(998) + "\ud83d\ude00" + "y".repeat(100));
  setTimeout(function () { throw new Error("lone \ud83d half"); }, 0);
  return null' >/dev/null
for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
  [[ "$(envelope_count)" -ge 2 ]] && break
  sleep 0.1
done
[[ "$(envelope_count)" == 2 ]] || wd_fail "$(envelope_count) envelopes after an error over a cut emoji; the log: $(wd_log | tail -5)"
event=$(curl -s -m 10 "$url/ingest/envelope" | jq -r '.files[]' | while read -r name; do
  curl -s -m 10 "$url/ingest/envelope/$name" | tail -n 1
done | jq -c 'select(.exception.values[0].type == "Error")')
check '.exception.values[0].value == "lone \ufffd half"'
check "any($crumbs[]; .category == \"console\" and .message == (\"x\" * 998) + \"…\")"
# So does the page's own report of it to the launcher's log, through the same bridge.
lone_logged() { wd_log | jq -se 'any(.target == "frontend" and (.fields.message | contains("lone \ufffd half")))' >/dev/null; }
for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
  lone_logged && break
  sleep 0.1
done
lone_logged || wd_fail "the page's own report of the lone half is missing"

# ---- crash reporting off: a new launcher ----
# The first ends through its window's close, as a player's does, and is waited for:
# a start while it still runs would hand over to it, and no window would come.
wd_close_window
wd_wait_gone "$first" || wd_fail "the first launcher still runs ${WD_TIMEOUT} s after its window's close"
wd_end_driver
has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.corvantis.launcher | grep -q true
}
for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
  has_owner || break
  sleep 0.1
done
has_owner && wd_fail "the first launcher's name is still taken after its end"
settings="$CORVANTIS_SETTINGS_DIR/launcher-settings.json"
jq '.crash_reporting = false' "$settings" >"$settings.new" && mv "$settings.new" "$settings"

wd_start "$launcher"
wd_wait "$shell_ready"
wd_log | jq -se 'any(.fields.message == "crash reporting disabled by user; Sentry not initialized")' >/dev/null ||
  wd_fail "crash reporting was not off"
got=$(wd_invoke 'plugin:sentry|breadcrumb' '{"breadcrumb": {"message": "m"}}')
[[ "$got" == '{"error":"Command plugin:sentry|breadcrumb not found"}' ]] || wd_fail "breadcrumb: $got"
got=$(wd_invoke 'plugin:sentry|envelope' '{"envelope": "{}\n{\"type\":\"event\"}\n{}"}')
[[ "$got" == '{"error":"Command plugin:sentry|envelope not found"}' ]] || wd_fail "envelope: $got"

before=$(frontend_count)
throw_in_page
for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
  [[ "$(frontend_count)" -gt "$before" ]] && break
  sleep 0.1
done
[[ "$(frontend_count)" -gt "$before" ]] || wd_fail "the error was not thrown"
sleep 2
[[ "$(envelope_count)" == 2 ]] || wd_fail "an envelope was sent with crash reporting off"
