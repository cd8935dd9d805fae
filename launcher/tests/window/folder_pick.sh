#!/usr/bin/env bash
# The install location's "Change…" in the real window opens the native folder
# chooser over the main window, and the page's call waits for it.
#   folder_pick.sh <launcher binary>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
wd_home
wd_start "$1"
wd_wait 'return document.readyState === "complete" && !!window.__CORVANTIS_IPC__'
main=$(xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*')
[[ -n "$main" ]] || wd_fail "no active window"

wd_exec 'window.__picked = "pending";
  window.__CORVANTIS_IPC__.invoke("choose_install_dir", {}).then(
    function (v) { window.__picked = {ok: v}; }, function (e) { window.__picked = {error: e}; });
  return null' >/dev/null
chooser=""
for ((i = 0; i < WD_TIMEOUT * 10; i++)); do
  for id in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    [[ "$id" == "$main" ]] && continue
    xprop -id "$id" WM_TRANSIENT_FOR 2>/dev/null | grep -q "$main" && chooser=$id
  done
  [[ -n "$chooser" ]] && break
  sleep 0.1
done
[[ -n "$chooser" ]] || wd_fail "no dialog over the main window; the call answered $(wd_exec 'return window.__picked')"
xprop -id "$chooser" _NET_WM_STATE | grep -q _NET_WM_STATE_MODAL || wd_fail "the chooser is not modal"
[[ "$(wd_exec 'return window.__picked')" == '"pending"' ]] || wd_fail "answered early: $(wd_exec 'return window.__picked')"
