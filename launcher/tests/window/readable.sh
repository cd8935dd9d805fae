#!/usr/bin/env bash
# What the real window draws, which Chromium does not show: the sidebar's wordmark
# whole from its first appearance, and every visible button's text readable
# against what WebKitGTK paints under it (test/support/button-contrast.js of the
# front end, which the browser suite runs too), on the screens the whole launcher
# passes through against the local backend: signed out and offline, Settings, the
# sign-in card, Home, the install location dialog, the install's progress, the
# installed game, a verify that finds nothing, the uninstall confirmation and its
# answer. Leaves a screenshot of each screen in the given folder.
#   readable.sh <launcher binary> <build folder> <repository> <screenshot folder>
set -euo pipefail
launcher=$1 build=$2 repo=$3 shots=$4
source "$(dirname "$0")/backend.sh"
mkdir -p "$shots"
helper=$(cat "$repo/launcher/ui/test/support/button-contrast.js")

shot() { wd_request GET screenshot | jq -r . | base64 -d > "$shots/$1.png"; }

wd_start "$launcher"
# The wordmark as soon as it shows: inside the sidebar, in its own face.
wd_wait 'var m = document.querySelector(".wordmark"); return !!m && getComputedStyle(m).visibility === "visible"'
cut=$(wd_exec 'var m = document.querySelector(".wordmark").getBoundingClientRect();
  var box = document.querySelector(".sidebar-inner").getBoundingClientRect();
  return {inside: m.left >= box.left && m.right <= box.right, width: m.width, sidebar: box.width,
          face: document.fonts.check("60px \"Great Vibes\"", "Moonharbor")}')
shot start
jq -e '.inside and .face' <<<"$cut" >/dev/null || wd_fail "the wordmark at start: $cut"
page_ready

# Checks the screen as it stands; $1 names it in the failure and the screenshot.
readable() {
  local result
  result=$(wd_exec "return ($helper)();")
  shot "$1"
  jq -e '.checked > 0 and .failures == []' <<<"$result" >/dev/null || wd_fail "$1: $(jq -c . <<<"$result")"
}
# The same check at every panel phase and progress step the page shows, as it
# shows them (an install on loopback passes its steps quickly); collected in
# window.__unreadable.
wd_exec "var check = ($helper);
  window.__unreadable = []; var last = '';
  new MutationObserver(function () {
    var e = document.querySelector('.progress-view[data-progress]') || document.querySelector('.install-panel[data-phase]');
    if (!e) return;
    var seen = e.dataset.progress ? 'progress:' + e.dataset.progress : e.dataset.phase;
    if (seen === last) return;
    last = seen;
    var r = check();
    if (r.failures.length) window.__unreadable.push({screen: seen, failures: r.failures});
  }).observe(document.body, {subtree: true, childList: true, attributes: true});
  return null" >/dev/null

# Signed out: the demo asks for an account.
wait_phase sign_in_required
readable home-signed-out
click_when '.nav-item[data-id="settings"]'
wd_wait 'return !!document.querySelector(".settings-panel")'
wd_exec 'document.querySelectorAll("details").forEach(function (d) { d.open = true; }); return null' >/dev/null
readable settings
click_when '.settings-panel [data-action="close-settings"]'
wd_wait 'return !document.querySelector(".settings-panel")'
click_when '.nav-item[data-id="login"]'
wd_wait 'return !!document.querySelector(".signin-card")'
readable sign-in

sign_in
wait_phase not_installed
readable home
click_when '.install-panel [data-action="install"]'
wd_wait 'var p = document.querySelector(".install-modal .location-path"); return !!p && p.textContent.indexOf("/") >= 0'
readable location-dialog
click_when '.install-modal [data-action="close-install-modal"]'
wd_wait 'return !document.querySelector(".install-modal")'

click_when '.install-panel [data-action="install"]'
click_when '.install-modal [data-action="confirm-install"]'
wait_phase up_to_date
readable installed
click_when '.install-panel [data-action="repair"]'
wait_phase verified_healthy
readable verified
click_when '.install-panel [data-action="back"]'
wait_phase up_to_date
click_when '.install-panel [data-action="uninstall"]'
wait_phase confirm_uninstall
readable confirm-uninstall
click_when '.install-panel [data-action="confirm-uninstall"]'
wd_wait 'return !!document.querySelector(".modal [data-action=\"close-info-modal\"]")'
readable uninstalled
click_when '.modal [data-action="close-info-modal"]'
wait_phase not_installed

# Offline: the backend gone, signing out lands on the offline panel.
stop_devserver
click_when '.nav-item[data-id="logout"]'
wait_phase offline_not_installed
readable offline

unreadable=$(wd_exec 'return window.__unreadable')
[[ "$unreadable" == '[]' ]] || wd_fail "unreadable on the way: $unreadable"
check_console
