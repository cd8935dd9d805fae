#!/usr/bin/env bash
# Runs the fuzz target once over each kept regression input.
set -euo pipefail
fuzzer=$1 dir=$2
[ -d "$dir" ] || { echo "no regression inputs in $dir"; exit 0; }
cd "$dir"
shopt -s nullglob
inputs=(*)
if [ ${#inputs[@]} -eq 0 ]; then
  echo "no regression inputs in $dir"
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"  # a target may give up root before it makes its sandbox here
PELTO_FUZZ_SANDBOX_DIR="$scratch" "$fuzzer" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}"
