#!/usr/bin/env bash
# Builds the default preset and runs the benchmarks: norv's transfers beside
# the curl tool over loopback servers (bench/transfer_bench.py: HTTP, HTTPS,
# HTTP/2, FTP, FTPS, SFTP (with OpenSSH's sftp beside), a gzip-compressed text into the matrix, and norv get as a
# user types it beside curl -o FILE URL), then the
# main thread's responsiveness (bench/responsiveness_bench.py) and the
# line-break conversion and packing benchmark.
#
#     scripts/bench.sh [--quick] [transfer_bench.py options, e.g. --runs 5 --only http,ftp]
#
# --quick uses small sizes (64 MiB files, 100 small files, 20000 listing
# entries) and runs in well under a minute. The harness starts its servers
# itself and stops them by PID; its data lives in one folder under /tmp,
# removed at the end, also when this script is interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh

cmake --preset default -DXFER_WERROR=ON >/dev/null
cmake --build --preset default -j"$(nproc)" --target norv_cli trell_xfer run_measured convert_pack_bench loop_lateness_probe >/dev/null

build=build/default
echo "== transfers (norv vs curl $(curl --version | head -n1 | cut -d' ' -f2))"
"$PYTHON" bench/transfer_bench.py --norv "$build/bin/norv" --plugins "$build/lib/norv/plugins" "$@" &
harness=$!
# The harness stops its servers and removes its folder on SIGTERM.
trap 'kill -TERM "$harness" 2>/dev/null; wait "$harness"; exit 130' INT TERM
status=0
wait "$harness" || status=$?
trap - INT TERM

echo
echo "== the main thread's run loop while transfers run"
quick=()
for a in "$@"; do [ "$a" = --quick ] && quick=(--quick); done
"$PYTHON" bench/responsiveness_bench.py --probe "$build/bench/loop_lateness_probe" "${quick[@]}" || status=1

echo
echo "== downloads cut 5 times and resumed, against unbroken ones"
# 1 GiB also with --quick: smaller files end in milliseconds, and the
# reconnections then weigh more than the limit allows.
"$PYTHON" bench/resume_bench.py --norv "$build/bin/norv" --plugins "$build/lib/norv/plugins" || status=1

echo
echo "== checksums, the rate limit and unchanged files"
"$PYTHON" bench/trust_bench.py --norv "$build/bin/norv" --plugins "$build/lib/norv/plugins" || status=1

echo
echo "== line-break conversion and text packing"
"$build/bench/convert_pack_bench" || status=1
exit $status
