#!/usr/bin/env bash
# A short fuzz run over a copy of the kept corpus; new inputs and findings stay
# in the scratch folder (a finding is kept there until the next run).
# Run as root, a target may give up root for "nobody" (65534): the scratch
# folder is handed to that user and reached by relative paths from it, and the
# target's sandbox lives in a fresh folder under /tmp.
set -euo pipefail
fuzzer=$1 corpus=$2 scratch=$3 seconds=$4
rm -rf "$scratch"
mkdir -p "$scratch/corpus" "$scratch/findings"
cp -r "$corpus" "$scratch/seeds"
sandbox=$(mktemp -d /tmp/pelto-fuzz.XXXXXX)
chmod 755 "$sandbox"
trap 'rm -rf "$sandbox"' EXIT
if [ "$(id -u)" -eq 0 ]; then chown -R 65534:65534 "$scratch"; fi
cd "$scratch"
PELTO_FUZZ_SANDBOX_DIR="$sandbox" "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix=findings/ corpus seeds
