#!/usr/bin/env bash
# Sets up, builds both presets and runs every test on both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default asan
# Most tests wait on servers, timeouts and stalls rather than compute: run
# four per processor, at most 8 at once (TEST_JOBS overrides).
jobs=${TEST_JOBS:-$(( $(nproc) * 4 < 8 ? $(nproc) * 4 : 8 ))}
status=0
for p in default asan; do
  echo "== tests: $p"
  ctest --preset "$p" -j"$jobs" || status=1
done
exit $status
