#!/usr/bin/env bash
# Sets up, builds, starts a loopback HTTP server over examples/files and lets
# the norv host download from it into a file and into the matrix.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
bash scripts/setup.sh
bash scripts/build.sh default

out=$(mktemp -d)
ready=$(mktemp)
"$PYTHON" tests/support/serve.py http --root "$PWD/examples/files" >"$ready" 2>"$out/server.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$out" "$ready"' EXIT
for _ in $(seq 100); do
  grep -q '^READY' "$ready" && break
  sleep 0.1
done
port=$(sed -n 's/^READY .*"port": \([0-9]*\).*/\1/p' "$ready")
[ -n "$port" ] || { echo "demo: the HTTP server did not start" >&2; cat "$out/server.log" >&2; exit 1; }
url="http://127.0.0.1:$port/readme.txt"

echo "== norv: downloading $url into $out and into the matrix"
build/default/bin/norv \
  -e "new x trell.xfer @defaultdir $out @percent 1 @report 1" \
  -e "x download $url" \
  -e "wait x download" \
  -e "x download $url matrix" \
  -e "wait x download" \
  -e "print x"
echo "== $out/readme.txt:"
cat "$out/readme.txt"
