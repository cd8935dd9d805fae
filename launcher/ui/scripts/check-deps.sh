#!/usr/bin/env bash
# Fails with a clear message when the machine's Node.js is too old or
# node_modules does not match package-lock.json. `--install` runs `npm ci`
# instead of failing over node_modules.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null 2>&1; then
  echo "launcher/ui: Node.js 20.19 or newer is needed and none was found" >&2
  exit 1
fi
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "launcher/ui: Node.js 20.19 or newer is needed; this machine has $(node --version)" >&2
  exit 1
fi

# npm ci leaves a copy of the lock it installed from; any difference means stale.
stamp=node_modules/.corvantis-installed-lock.json
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if [ "${1:-}" != "--install" ]; then
  echo "launcher/ui: node_modules is missing or older than package-lock.json; run scripts/install-deps" >&2
  exit 1
fi
echo "launcher/ui: npm ci"
npm ci --no-audit --no-fund
cp package-lock.json "$stamp"
