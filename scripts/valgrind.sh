#!/usr/bin/env bash
# Runs a representative norv script under valgrind's memcheck with the
# default build: downloads over loopback HTTP(S) and FTP into files and into
# the matrix, an FTP listing, an FTP upload, an authenticated download,
# failures (rejected credentials, a missing file, a connection cut inside
# the body, an error status), a download resumed after two cuts and an
# abort, against the servers of tests/support.
#
#   scripts/valgrind.sh
#
# Clean means no memcheck error and no definite leak (scripts/valgrind.supp
# holds the few suppressions, all outside this project's code); the script
# must also have run to its end and every transfer must have delivered the
# right bytes. The memcheck log stays in build/valgrind/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
top=$(pwd)

if [ ! -x build/default/bin/norv ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j"$(nproc)"
fi
logdir=build/valgrind
mkdir -p "$logdir"

work=$(mktemp -d /tmp/xfer-valgrind.XXXXXX)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

user=xferuser
password=valgrind-Pw-7319

# What the servers serve, and the file to upload.
root=$work/root
mkdir -p "$root/ls" "$root/up" "$work/out" "$work/local"
head -c 300000 /dev/urandom >"$root/blob.bin"
head -c 4000000 /dev/urandom >"$root/big.bin"
for i in $(seq 1 200); do printf 'line %d of the text\r\n' "$i"; done >"$root/text.txt"
for f in one.txt two.bin "three with blanks.txt"; do echo "$f" >"$root/ls/$f"; done
mkdir -p "$root/ls/sub"
head -c 123456 /dev/urandom >"$work/local/upload.bin"

# Starts a server (serve.py KIND ARGS...) in this shell (it stops when its
# parent goes away) and sets port once it is ready.
start_server() {
  local kind=$1
  shift
  "$PYTHON" tests/support/serve.py "$kind" "$@" >"$work/$kind.ready" 2>"$work/$kind.log" </dev/null &
  server_pids+=($!)
  for _ in $(seq 1 300); do
    if grep -q '^READY ' "$work/$kind.ready"; then
      port=$(sed -n 's/^READY //p' "$work/$kind.ready" | "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin)["port"])')
      return 0
    fi
    sleep 0.1
  done
  echo "valgrind: the $kind server did not start:" >&2
  cat "$work/$kind.log" >&2
  return 1
}

port=
start_server http --root "$root" --user "$user" --password "$password" --slow-rate 100k
http_port=$port
start_server https --root "$root"
https_port=$port
ca_file=$(sed -n 's/^READY //p' "$work/https.ready" | "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin)["ca_file"])')
start_server ftp --root "$root" --user "$user" --password "$password"
ftp_port=$port
start_server fault --user "$user" --password "$password"
fault_port=$port
http=http://127.0.0.1:$http_port
https=https://127.0.0.1:$https_port
ftp=ftp://127.0.0.1:$ftp_port
fault=http://127.0.0.1:$fault_port

cat >"$work/script.norv" <<EOF
new x trell.xfer @defaultdir "$work/out" @dir_list 1 @username $user @password $password
x download $http/blob.bin
wait x download 120
x download $https/blob.bin https_blob.bin
wait x download 120
x download $http/text.txt matrix
wait x download 120
print x
x download $ftp/blob.bin ftp_blob.bin
wait x download 120
x download $ftp/text.txt matrix
wait x download 120
print x
x download $ftp/ls/ listing.txt
wait x download 120
x upload upload.bin $ftp/up/
wait x upload 120
x download $fault/digest/md5?len=5000 digest.bin
wait x download 120
x download $fault/digest/never refused.bin
wait x download 120
x download $ftp/no-such-file.bin
wait x download 120
x download $fault/close-mid-body?len=100000&at=5000 cut.bin
wait x download 120
x download $fault/status/404 page.bin
wait x download 120
x retries 2
x download $fault/resumable?len=100000&cuts=2 resumed.bin
wait x download 120
x download $http/slow/big.bin
sleep 1
x abort
wait x download 120
free x
EOF

status=0
(cd "$work/local" && SSL_CERT_FILE=$ca_file valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --error-exitcode=99 --num-callers=30 \
  --suppressions="$top/scripts/valgrind.supp" --gen-suppressions=all --log-file="$top/$logdir/memcheck.log" \
  "$top/build/default/bin/norv" --timeout 300 "$work/script.norv") >"$logdir/norv.out" 2>"$logdir/norv.err" || status=$?

fail() {
  echo "valgrind: $*" >&2
  exit 1
}
grep -E 'ERROR SUMMARY|definitely lost' "$logdir/memcheck.log" | sed 's/^==[0-9]*== */valgrind: /'
[ "$status" -ne 99 ] || fail "memcheck found errors or definite leaks (see $logdir/memcheck.log)"
[ "$status" -eq 0 ] || fail "norv exited with $status (see $logdir/norv.out and norv.err)"

# Every transfer delivered what was served, and the failed one left nothing.
same() { cmp -s "$1" "$2" || fail "$2 differs from $1"; }
same "$root/blob.bin" "$work/out/blob.bin"
same "$root/blob.bin" "$work/out/https_blob.bin"
same "$root/blob.bin" "$work/out/ftp_blob.bin"
same "$work/local/upload.bin" "$root/up/upload.bin"
[ "$(stat -c %s "$work/out/digest.bin")" -eq 5000 ] || fail "the authorised download is not 5000 bytes"
[ "$(stat -c %s "$work/out/resumed.bin")" -eq 100000 ] || fail "the resumed download is not 100000 bytes"
grep -q 'three with blanks.txt' "$work/out/listing.txt" || fail "the listing lacks an entry"
for f in big.bin refused.bin no-such-file.bin cut.bin page.bin; do
  [ ! -e "$work/out/$f" ] || fail "the failed download left $f"
done
[ "$(grep -c '^x dumpout: download 0 ' "$logdir/norv.out")" -eq 5 ] || fail "not every failure was reported"
[ "$(grep -c '^x matrix: ' "$logdir/norv.out")" -eq 2 ] || fail "the matrix was not printed twice"
if grep -q "$password" "$logdir/norv.out" "$logdir/norv.err"; then fail "the password appears in norv's output"; fi
echo "valgrind: clean"
