#!/usr/bin/env bash
# The whole launcher against the local backend (tools/devserver with the sample
# product of scripts/sample-backend), in the real window: sign in through the
# system browser, the home screen with the entitlement, install, play, the
# safe-mode offer after a start-up crash, update by patch, verify and repair,
# uninstall, sign out. Any error in the page fails it. The session store is a private
# gnome-keyring on the session's own bus.
#   end_to_end.sh <launcher binary> <build folder> <repository> [screenshot.png]
set -euo pipefail
launcher=$1 build=$2 repo=$3 shot=${4:-}
if [[ -z "${E2E_KEYRING:-}" ]]; then
  # A keyring of this session's own bus. with-keyring moves the XDG folders to its
  # own; the desktop's handler table lives in session.sh's, so they come back once
  # the daemon runs.
  exec bash "$repo/scripts/with-keyring" env E2E_KEYRING=1 XDG_DATA_HOME="$XDG_DATA_HOME" \
    XDG_CONFIG_HOME="$XDG_CONFIG_HOME" bash "$0" "$@"
fi
source "$(dirname "$0")/webdriver.sh"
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

wd_start "$launcher"
wd_wait 'return document.readyState === "complete" && !!window.__CORVANTIS_IPC__'
# Any page error or console error fails the test at the next check.
wd_exec 'window.__errors = [];
  window.addEventListener("error", function (e) { window.__errors.push("error: " + e.message); });
  window.addEventListener("unhandledrejection", function (e) { window.__errors.push("rejection: " + String(e.reason && (e.reason.message || JSON.stringify(e.reason)))); });
  var original = console.error;
  console.error = function () { window.__errors.push("console: " + Array.prototype.join.call(arguments, " ")); return original.apply(console, arguments); };
  return null' >/dev/null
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

# Sign in: the page asks the system browser to open the sign-in page, whose
# redirect completes the round trip; the session lands in the keyring.
click_when '.nav-item[data-id="login"]'
click_when '.signin-card [data-action="sign-in"]'
wd_wait_line "$WD_TMP/opened" "^${url}/auth/launcher/authorize\\?"
wd_wait 'return !!document.querySelector(".nav-item[data-id=\"logout\"]")'
check_console
# The home screen: the demo account's entitlement, the sample product, offered for install.
wd_wait 'var b = document.querySelector("[data-action=\"install\"]"); return !!b && !b.disabled'
page=$(text)
[[ "$page" == *'1.0.0'* && "$page" == *'NOT INSTALLED'* ]] || wd_fail "home screen: $page"
sleep 2
check_console
if [[ -n "$shot" ]]; then
  wd_request GET screenshot | jq -r . | base64 -d > "$shot"
fi

# Every panel phase and progress step the page shows, as it shows them: an
# install of a small game on loopback can pass a step between two polls.
wd_exec 'window.__phases = [];
  new MutationObserver(function () {
    document.querySelectorAll(".install-panel[data-phase], .progress-view[data-progress]").forEach(function (e) {
      var seen = e.dataset.phase || ("progress:" + e.dataset.progress);
      if (window.__phases[window.__phases.length - 1] !== seen) window.__phases.push(seen);
    });
  }).observe(document.body, {subtree: true, childList: true, attributes: true});
  return null' >/dev/null
phases() { wd_exec 'return window.__phases.join(" ")' | jq -r .; }
reset_phases() { wd_exec 'window.__phases = []; return null' >/dev/null; }
wait_phase() {
  wd_wait "var p = document.querySelector('.install-panel'); return !!p && p.dataset.phase === '$1'"
}
patcher=$build/tools/invoke/corvantis-patcher
game=$LOCALAPPDATA/Moonharbor/Game
verify_tree() {
  "$patcher" verify "$game" "$work/content/sigs/moonharbor.demo/$1.pws" >"$WD_TMP/verify.log" 2>&1 ||
    wd_fail "the installed tree is not $1: $(cat "$WD_TMP/verify.log")"
  [[ "$(cat "$game/data/version.txt")" == "Moonharbor sample game $1" ]] || wd_fail "version.txt: $(cat "$game/data/version.txt")"
}

# Install 1.0.0 through the location dialog, keeping its default folder; the
# download's progress shows on the way.
click_when '[data-action="install"]'
click_when '.install-modal [data-action="confirm-install"]'
wait_phase up_to_date
[[ "$(phases)" == *'installing'*'progress:'*'up_to_date'* ]] || wd_fail "no progress shown: $(phases)"
check_console
verify_tree 1.0.0

# Play: the sample game starts, links to the launcher, and the dashboard is back when it exits.
reset_phases
click_when '.install-panel [data-action="play"]'
wd_wait 'var p = window.__phases; return p.indexOf("playing") >= 0 && p[p.length - 1] === "up_to_date"'
check_console
[[ "$(phases)" == 'playing up_to_date' ]] || wd_fail "play: $(phases)"
for line in 'game-link handshake accepted' 'game-link startup complete' 'game-link connection ended'; do
  wd_log | jq -se --arg m "$line" 'any(.fields.message == $m)' >/dev/null || wd_fail "no '$line' in the log"
done

# The game crashing before its start-up completes brings the safe-mode offer. The
# sample game reads its steps from the installed tree, so they change for one
# start and come back after.
cp "$game/fake-game.json" "$WD_TMP/fake-game.json"
printf '{"steps": [], "signal": 11}\n' > "$game/fake-game.json"
click_when '.install-panel [data-action="play"]'
wd_wait 'return !!document.querySelector(".safe-mode-toast [data-action=\"accept-safe-mode-offer\"]")'
wait_phase error
[[ "$(wd_exec 'return document.querySelector(".install-panel .error-text").textContent' | jq -r .)" == \
  'Moonharbor exited unexpectedly'* ]] || wd_fail "crash: $(text)"
cp "$WD_TMP/fake-game.json" "$game/fake-game.json"
click_when '.safe-mode-toast [data-action="dismiss-safe-mode-offer"]'
wd_wait 'return !document.querySelector(".safe-mode-toast")'
click_when '.install-panel [data-action="recheck"]'
wait_phase up_to_date
# A check by hand answers that nothing newer is there.
wd_wait 'var m = document.querySelector(".modal"); return !!m && m.innerText.indexOf("You\x27re up to date") >= 0'
click_when '.modal [data-action="close-info-modal"]'
wd_wait 'return !document.querySelector(".modal")'
check_console
verify_tree 1.0.0

# Publish 1.1.0: a check offers it, and the update comes as a patch (its slices
# download). The chunks move away first, so an update that fetched any would fail.
bash "$repo/scripts/sample-backend" --update "$build" "$work" >/dev/null
mv "$work/content/chunks" "$work/chunks.away"
reset_phases
click_when '.install-panel [data-action="recheck"]'
wait_phase update_available
click_when '.install-panel [data-action="install"]'
wait_phase up_to_date
[[ "$(phases)" == *'progress:applying_patch'* ]] || wd_fail "no patch applied: $(phases)"
check_console
verify_tree 1.1.0
mv "$work/chunks.away" "$work/content/chunks"

# A damaged file: "Verify & repair" finds and mends it.
printf 'damage' >> "$game/data/world.txt"
reset_phases
click_when '.install-panel [data-action="repair"]'
wd_wait 'return window.__phases.length > 1 && window.__phases[window.__phases.length - 1] === "up_to_date"'
[[ "$(phases)" != *verified_healthy* ]] || wd_fail "the damage went unseen: $(phases)"
check_console
verify_tree 1.1.0

# Uninstall asks first, then removes the game.
click_when '.install-panel [data-action="uninstall"]'
wait_phase confirm_uninstall
[[ -f "$game/bin/moonharbor" ]] || wd_fail "removed before the answer"
click_when '.install-panel [data-action="confirm-uninstall"]'
click_when '[data-action="close-info-modal"]'
wait_phase not_installed
[[ ! -e "$game" ]] || wd_fail "left after the uninstall: $(find "$game" | head -5)"
check_console

# Sign out: the sign-in entry is back and the product asks for it again.
click_when '.nav-item[data-id="logout"]'
wd_wait 'return !!document.querySelector(".nav-item[data-id=\"login\"]")'
wait_phase sign_in_required
check_console
