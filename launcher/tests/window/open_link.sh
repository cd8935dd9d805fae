#!/usr/bin/env bash
# Links out of the page in the real window: a clicked link to a loopback https
# address, in place and in a new window, reaches the desktop's handler and the
# page stays.
#   open_link.sh <launcher binary>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
wd_home
wd_record_handler x-scheme-handler/https
wd_start "$1"
wd_wait 'return document.readyState === "complete" && document.querySelector("#sidebar").children.length > 0'
port=$(wd_free_port)

wd_exec "var a = document.createElement('a');
  a.id = 'out'; a.href = 'https://127.0.0.1:$port/news/1'; a.textContent = 'news';
  a.style = 'position:fixed;left:200px;top:200px;z-index:99999;font-size:40px;background:#fff';
  document.body.appendChild(a);
  var b = a.cloneNode(true);
  b.id = 'out-new'; b.href = 'https://127.0.0.1:$port/news/2'; b.target = '_blank'; b.style.top = '300px';
  document.body.appendChild(b);
  return null" >/dev/null
wd_find_css '#out'
wd_click "$WD_ELEMENT"
wd_wait_line "$WD_TMP/opened" "^https://127.0.0.1:$port/news/1\$"
wd_find_css '#out-new'
wd_click "$WD_ELEMENT"
wd_wait_line "$WD_TMP/opened" "^https://127.0.0.1:$port/news/2\$"
[[ "$(wd_request GET url)" == '"corvantis-app://localhost/'* ]] || wd_fail "the page left: $(wd_request GET url)"
