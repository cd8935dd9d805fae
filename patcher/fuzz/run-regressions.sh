#!/usr/bin/env bash
# Runs the fuzz target once over each kept regression input (copied to a
# scratch folder, for the reasons given in run-smoke.sh).
set -euo pipefail
fuzzer=$1 dir=$2
shopt -s nullglob
inputs=("$dir"/*)
if [ ${#inputs[@]} -eq 0 ]; then
  echo "no regression inputs in $dir"
  exit 0
fi
scratch=$(mktemp -d /tmp/pelto-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
cp "${inputs[@]}" "$scratch/"
cd "$scratch"
PELTO_FUZZ_SANDBOX_DIR="$scratch" "$fuzzer" -timeout=10 -rss_limit_mb=2048 *
