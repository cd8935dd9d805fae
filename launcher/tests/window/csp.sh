#!/usr/bin/env bash
# The page's policy in the real window: the entry script runs, an inline script
# does not.
#   csp.sh <launcher binary>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
wd_home
wd_start "$1"
# The entry script draws the sidebar.
wd_wait 'return document.readyState === "complete" && document.querySelector("#sidebar").children.length > 0'

wd_exec 'window.__violations = [];
  document.addEventListener("securitypolicyviolation", function (e) { window.__violations.push(e.effectiveDirective); });
  var s = document.createElement("script");
  s.textContent = "window.__inlineRan = true";
  document.head.appendChild(s);
  return null' >/dev/null
wd_wait 'return window.__violations.length > 0'
[[ "$(wd_exec 'return window.__inlineRan === true')" == false ]] || wd_fail "the inline script ran"
[[ "$(wd_exec 'return window.__violations[0]')" == '"script-src-elem"' || \
   "$(wd_exec 'return window.__violations[0]')" == '"script-src"' ]] || wd_fail "violation: $(wd_exec 'return window.__violations')"
