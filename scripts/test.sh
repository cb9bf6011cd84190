#!/usr/bin/env bash
# Sets up, builds both presets and runs every test on both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default asan
status=0
for p in default asan; do
  echo "== tests: $p"
  ctest --preset "$p" -j"$(nproc)" || status=1
done
exit $status
