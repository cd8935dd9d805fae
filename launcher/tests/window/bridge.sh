#!/usr/bin/env bash
# The page bridge in the real window: an answer, an unknown name, a refusal by the
# permission table.
#   bridge.sh <launcher binary> <version>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
launcher=$1 version=$2
wd_home
wd_start "$launcher"
wd_wait 'return document.readyState === "complete" && !!window.__CORVANTIS_IPC__'

expect() {
  local got
  got=$(wd_invoke "$1" "${2:-{\}}")
  [[ "$got" == "$3" ]] || wd_fail "$1: expected $3, got $got"
}
expect 'plugin:app|version' '{}' "{\"ok\":\"$version\"}"
expect 'plugin:window|is_maximized' '{}' '{"ok":false}'
expect 'no_such_command' '{}' '{"error":"Command no_such_command not found"}'
expect 'plugin:window|maximize' '{}' '{"error":"Command plugin:window|maximize not allowed by ACL"}'
expect 'plugin:opener|open_path' '{"path":"/"}' '{"error":"Command plugin:opener|open_path not allowed by ACL"}'
