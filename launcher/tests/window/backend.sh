# Set-up of the window tests that run the whole launcher against the local backend
# (tools/devserver with the sample product of scripts/sample-backend): a private
# gnome-keyring on the session's own bus for the session store, the backend, a
# system browser that follows the sign-in page, and helpers that drive the page.
#
# Use, inside tests/window/session.sh, at the top of a test script:
#   launcher=… build=… repo=…
#   source "$(dirname "$0")/backend.sh"   # re-runs the script under the keyring first
#   wd_start "$launcher"; page_ready; sign_in; click_when '…'; check_console
# Sets $url (the backend), $work (its folder) and $devserver (its pid; stop_devserver ends it).
if [[ -z "${E2E_KEYRING:-}" ]]; then
  # A keyring of this session's own bus. with-keyring moves the XDG folders to its
  # own; the desktop's handler table lives in session.sh's, so they come back once
  # the daemon runs.
  exec bash "$repo/scripts/with-keyring" env E2E_KEYRING=1 XDG_DATA_HOME="$XDG_DATA_HOME" \
    XDG_CONFIG_HOME="$XDG_CONFIG_HOME" bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/webdriver.sh"
wd_home

# The backend: the sample product's 1.0.0 and the devserver serving it.
work=$WD_TMP/backend
export SAMPLE_GAME_PLAY_MS=3000
read -r url devserver < <(bash "$repo/scripts/sample-backend" "$build" "$work")
stop_devserver() {
  kill "$devserver" 2>/dev/null || true
  wait "$devserver" 2>/dev/null || true
}
trap 'stop_devserver; wd_stop' EXIT
export CORVANTIS_BACKEND_URL="$url/" CORVANTIS_CDN_URL="$url/cdn/"

# The system browser: it records the address and follows it as a browser would,
# so the sign-in page's redirect reaches the launcher's loopback listener.
wd_record_handler x-scheme-handler/http x-scheme-handler/https
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\ncurl -sSL -m 60 -o /dev/null "$1" 2>> "%s" &\n' \
  "$WD_TMP/opened" "$WD_TMP/browser.log" > "$WD_TMP/record-open"

# Waits for the page, then makes any page error or console error fail the test at
# the next check_console.
page_ready() {
  wd_wait 'return document.readyState === "complete" && !!window.__CORVANTIS_IPC__'
  wd_exec 'window.__errors = [];
    window.addEventListener("error", function (e) { window.__errors.push("error: " + e.message); });
    window.addEventListener("unhandledrejection", function (e) { window.__errors.push("rejection: " + String(e.reason && (e.reason.message || JSON.stringify(e.reason)))); });
    var original = console.error;
    console.error = function () { window.__errors.push("console: " + Array.prototype.join.call(arguments, " ")); return original.apply(console, arguments); };
    return null' >/dev/null
}
check_console() {
  local errors
  errors=$(wd_exec 'return window.__errors')
  [[ "$errors" == '[]' ]] || wd_fail "errors in the page: $errors"
  # The page sends its own uncaught errors to the launcher's log from its first
  # line on, so this also sees what happened before the hook above was added.
  errors=$(wd_log | jq -sc '[.[] | select(.target == "frontend")]')
  [[ "$errors" == '[]' ]] || wd_fail "the page reported errors: $errors"
}
text() { wd_exec 'return document.body.innerText'; }
# Clicks the first element matching a CSS selector once it is there and enabled.
click_when() {
  wd_wait "var e = document.querySelector($(jq -cn --arg s "$1" '$s')); return !!e && !e.disabled"
  wd_find_css "$1"
  wd_click "$WD_ELEMENT"
}
wait_phase() {
  wd_wait "var p = document.querySelector('.install-panel'); return !!p && p.dataset.phase === '$1'"
}

# Sign in: the page asks the system browser to open the sign-in page, whose
# redirect completes the round trip; the session lands in the keyring.
sign_in() {
  click_when '.nav-item[data-id="login"]'
  click_when '.signin-card [data-action="sign-in"]'
  wd_wait_line "$WD_TMP/opened" "^${url}/auth/launcher/authorize\\?"
  wd_wait 'return !!document.querySelector(".nav-item[data-id=\"logout\"]")'
}
