#!/usr/bin/env bash
# A frame to a loopback server in the real window sends it nothing.
#   iframe.sh <launcher binary>
set -euo pipefail
source "$(dirname "$0")/webdriver.sh"
wd_home
wd_start "$1"
wd_wait 'return document.readyState === "complete" && document.querySelector("#sidebar").children.length > 0'
port=$(wd_free_port)
mkdir -p "$WD_TMP/site"
echo '<p>frame</p>' > "$WD_TMP/site/index.html"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$WD_TMP/site" 2> "$WD_TMP/server.log" &
server=$!
trap 'kill $server 2>/dev/null || true; wd_stop' EXIT
for ((i = 0; i < 100; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

wd_exec "var f = document.createElement('iframe');
  f.src = 'http://127.0.0.1:$port/index.html';
  document.body.appendChild(f);
  return null" >/dev/null
sleep 5
! grep -q 'GET' "$WD_TMP/server.log" || wd_fail "the frame reached the server: $(cat "$WD_TMP/server.log")"
# The server was there to be reached.
curl -sf "http://127.0.0.1:$port/index.html" >/dev/null
wd_wait_line "$WD_TMP/server.log" 'GET /index.html'
