#!/usr/bin/env bash
# The start-up in the real window: the first log line with the version, the
# installation id stored, the built-in page shown.
#   start.sh <launcher binary> <version>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
launcher=$1 version=$2
wd_home
wd_start "$launcher"
wd_wait 'return document.readyState === "complete" && document.title === "Moonharbor Game"'
[[ "$(wd_request GET url)" == '"corvantis-app://localhost/'* ]] || wd_fail "page: $(wd_request GET url)"

wd_log | jq -se --arg v "$version" 'any(.fields.message == "launcher starting" and .fields.version == $v)' >/dev/null ||
  wd_fail "no 'launcher starting' line with version $version: $(wd_log | head -3)"
for ((i = 0; i < 100; i++)); do
  jq -e '.install_id | test("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")' \
    "$CORVANTIS_SETTINGS_DIR/launcher-settings.json" >/dev/null 2>&1 && exit 0
  sleep 0.2
done
wd_fail "no install_id stored: $(cat "$CORVANTIS_SETTINGS_DIR/launcher-settings.json" 2>&1)"
