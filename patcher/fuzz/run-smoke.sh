#!/usr/bin/env bash
# A short fuzz run: the kept corpus is read, new inputs go to a scratch copy so
# the source tree is not touched; a finding is left in the scratch folder.
# Run as root, a target may give up root for "nobody" (65534), so the scratch
# folder is handed to that user.
set -euo pipefail
fuzzer=$1 corpus=$2 scratch=$3 seconds=$4
mkdir -p "$scratch/corpus" "$scratch/findings"
if [ "$(id -u)" -eq 0 ]; then chown -R 65534:65534 "$scratch"; fi
cd "$scratch"
rm -rf pelto-fuzz-* findings/*
status=0
PELTO_FUZZ_SANDBOX_DIR="$scratch" "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix=findings/ \
  corpus "$(realpath --relative-to="$scratch" "$corpus")" || status=$?
rm -rf pelto-fuzz-* findings/*
exit $status
