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
source "$(dirname "$0")/backend.sh"

wd_start "$launcher"
page_ready
sign_in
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
