#!/usr/bin/env bash
# Builds the given presets (default: default and asan).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan)
jobs=$(nproc)
for p in "${presets[@]}"; do
  cmake --preset "$p" -DXFER_WERROR=ON >/dev/null
  cmake --build --preset "$p" -j"$jobs"
done
