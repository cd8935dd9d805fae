#!/usr/bin/env bash
# The Help menu's action on the session bus opens the log folder with the
# desktop's folder handler.
#   menu_action.sh <launcher binary>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
wd_home
wd_record_handler inode/directory
wd_start "$1"
wd_wait 'return document.readyState === "complete"'
gapplication action com.corvantis.launcher view-logs
# GIO hands a local folder over as its path.
wd_wait_line "$WD_TMP/opened" "^(file://)?$CORVANTIS_LOG_DIR/?\$"
