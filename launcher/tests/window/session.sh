#!/usr/bin/env bash
# Runs one command in a desktop of its own: a fresh Xvfb display with openbox as
# the window manager, a private D-Bus session, and HOME and the XDG folders in a
# temporary folder ($SESSION_DIR), all gone when the command ends.
#   session.sh <command> [arguments…]
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
  SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/corvantis-session.XXXXXX")
  trap 'rm -rf "$SESSION_DIR"' EXIT
  export SESSION_DIR HOME="$SESSION_DIR/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_STATE_HOME="$HOME/.local/state"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME"
  unset XDG_RUNTIME_DIR
  # ctest gives every test these folders; this desktop brings its own (webdriver.sh wd_home).
  unset LOCALAPPDATA CORVANTIS_SETTINGS_DIR CORVANTIS_LOG_DIR CORVANTIS_CRASH_DIR
  # Under the sanitizers, the false type reports that WebKitGTK's objects raise in
  # the launcher's checked code would end it (ubsan.supp); the preset's options stay.
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/ubsan.supp"
  status=0
  xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" dbus-run-session -- "$0" --inside "$@" || status=$?
  exit "$status"
fi
shift
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true' EXIT
# The manager takes the screen before the first window maps.
for _ in $(seq 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
"$@"
