#!/usr/bin/env bash
# A second start with a corvantis: link in the real window: it hands the link to
# the first, which tells the page and brings its window back to the front.
#   deep_link.sh <launcher binary>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
launcher=$1
wd_home
wd_start "$launcher"
wd_wait 'return document.readyState === "complete" && document.querySelector("#sidebar").children.length > 0'

# A listener of our own beside the page's (handler ids are the page's to choose).
wd_exec 'var ipc = window.__CORVANTIS_IPC__, earlier = ipc.deliver;
  window.__links = [];
  ipc.deliver = function (handler, message) {
    if (handler === 987654) window.__links.push(message.payload); else if (earlier) earlier(handler, message);
  };
  return null' >/dev/null
got=$(wd_invoke 'plugin:event|listen' '{"event":"deep-link://new-url","target":{"kind":"Any"},"handler":987654}')
jq -e '.ok | numbers' <<<"$got" >/dev/null || wd_fail "listen: $got"

main_window() {
  xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*' | while read -r id; do
    xprop -id "$id" WM_NAME | grep -q '"Moonharbor Game"' && echo "$id"
  done | head -1
}
window=$(main_window)
[[ -n "$window" ]] || wd_fail "no window named Moonharbor Game"
wd_invoke 'plugin:window|minimize' >/dev/null
for ((i = 0; i < 100; i++)); do
  xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN && break
  sleep 0.1
done
xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN || wd_fail "the window did not minimize"

timeout 120 "$launcher" 'corvantis://run/x' || wd_fail "the second start answered $?"
wd_wait 'return window.__links.length === 1'
[[ "$(wd_exec 'return window.__links[0]')" == '["corvantis://run/x"]' ]] || wd_fail "payload: $(wd_exec 'return window.__links')"
for ((i = 0; i < 100; i++)); do
  if ! xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN &&
     xprop -root _NET_ACTIVE_WINDOW | grep -q "$window"; then
    exit 0
  fi
  sleep 0.1
done
wd_fail "the window was not brought back: $(xprop -id "$window" _NET_WM_STATE) $(xprop -root _NET_ACTIVE_WINDOW)"
