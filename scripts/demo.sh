#!/usr/bin/env bash
# Sets up, builds, starts a loopback HTTP server over examples/files and lets
# the norv host download from it into a file and into the matrix.
#
#   bash scripts/demo.sh           the demo: set up, build, serve, download, stop
#   bash scripts/demo.sh --serve   set up, start the demo server (if it is not
#                                  running yet) and leave it running; prints its URL
#   bash scripts/demo.sh --stop    stop the server that --serve started
#
# --serve keeps the server's PID, READY line and log in $NORV_DEMO_DIR
# (default build/demo-server); --stop ends that PID only.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-demo}
state=${NORV_DEMO_DIR:-build/demo-server}

# The port of the READY line in file $1, or nothing.
ready_port() {
  sed -n 's/^READY .*"port": \([0-9]*\).*/\1/p' "$1" 2>/dev/null
}

# Starts serve.py http over examples/files with its READY line in $1 and
# its log in $2; sets server to its PID once it is ready.
start_server() {
  "$PYTHON" tests/support/serve.py http --root "$PWD/examples/files" >"$1" 2>"$2" </dev/null &
  server=$!
  for _ in $(seq 100); do
    [ -n "$(ready_port "$1")" ] && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: the HTTP server did not start" >&2
  cat "$2" >&2
  return 1
}

case $mode in
--stop)
  if [ -f "$state/pid" ]; then
    pid=$(cat "$state/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$state/pid" "$state/ready"
  fi
  exit 0
  ;;
--serve)
  bash scripts/setup.sh >&2
  source scripts/python.sh
  mkdir -p "$state"
  if [ -f "$state/pid" ] && kill -0 "$(cat "$state/pid")" 2>/dev/null; then
    echo "http://127.0.0.1:$(ready_port "$state/ready")"
    exit 0
  fi
  # The server stops when its parent goes away: a shell of its own stays
  # its parent after this script has ended.
  nohup bash -c "$(declare -f ready_port start_server); PYTHON='$PYTHON'; start_server '$state/ready' '$state/log'; echo \$server >'$state/pid'; wait" \
    >/dev/null 2>&1 </dev/null &
  for _ in $(seq 100); do
    [ -s "$state/pid" ] && [ -n "$(ready_port "$state/ready")" ] && break
    sleep 0.1
  done
  port=$(ready_port "$state/ready")
  [ -n "$port" ] || { echo "demo: the HTTP server did not start" >&2; cat "$state/log" >&2; exit 1; }
  echo "http://127.0.0.1:$port"
  exit 0
  ;;
demo) ;;
*)
  echo "usage: bash scripts/demo.sh [--serve | --stop]" >&2
  exit 2
  ;;
esac

bash scripts/setup.sh
source scripts/python.sh
bash scripts/build.sh default

out=$(mktemp -d)
ready=$(mktemp)
server=
trap '[ -z "$server" ] || { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }; rm -rf "$out" "$ready"' EXIT
start_server "$ready" "$out/server.log"
url="http://127.0.0.1:$(ready_port "$ready")/readme.txt"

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
